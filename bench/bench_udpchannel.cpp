// UDP channel: datagrams received per second over loopback, and the heap allocations the
// channel itself makes per received datagram (the factory here makes no message, so every
// allocation counted is the channel's or the socket layer's).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/endpoint.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "framework/networkmessagefactory.h"
#include "framework/udpchannel.h"

#include "bench_support.h"

namespace {

// Has no payload of its own; it gives the queued variant something to put on the list and pop
// again.
class SmallMessage : public Message {
 public:
  SmallMessage() : Message(AutomataId('b', 1, 1), AutomataId()) {}
};

// Counts datagrams; makes a message only when asked to.
class CountingFactory : public NetworkMessageFactory {
 public:
  explicit CountingFactory(bool makeMessages) : makeMessages_(makeMessages) {}
  std::shared_ptr<Message> create(const std::uint8_t*, std::size_t,
                                  const tarvo::Endpoint&) override {
    // Counted before the message is made, so a sender that sees the full count may still find the
    // last message not yet queued; the next batch's drain picks it up. The release pairs with the
    // acquire load in `sendBatch`.
    received.fetch_add(1, std::memory_order_release);
    return makeMessages_ ? std::make_shared<SmallMessage>() : nullptr;
  }
  std::atomic<std::uint64_t> received{0};

 private:
  const bool makeMessages_;
};

// Runs in lockstep: send a batch, wait until the factory has counted it, drain the list, repeat.
// This keeps the number of datagrams waiting in the socket small, so the figure shows receiving
// rather than overflow.
void receiveBenchmark(benchmark::State& state, bool makeMessages) {
  constexpr int kBatch = 64;
  std::shared_ptr<AutomataList> list = AutomataList::create("bench");
  auto factory = std::make_shared<CountingFactory>(makeMessages);
  auto channel = std::make_shared<UDPChannel>(list, factory);
  std::int32_t reason = 0;
  if (!channel->initialise(reason) || !channel->start()) {
    state.SkipWithError("channel did not start");
    return;
  }
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port is read back from the running channel, so this must come after `initialise` and
  // `start`.
  to.sin_port = htons(channel->localEndpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);

  // Warm up: the first receives set up the IO thread's recycled operation memory.
  std::uint64_t expected = 0;
  std::uint64_t lost = 0;
  const auto sendBatch = [&] {
    for (int i = 0; i < kBatch; ++i) {
      ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    expected += kBatch;
    // A dropped datagram would otherwise stall the loop for good. With 128 expected and 120
    // counted after a second, 8 go to `lost` and `expected` falls to 120, so the next batch waits
    // for 184, not 192.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (factory->received.load(std::memory_order_acquire) < expected) {
      if (std::chrono::steady_clock::now() > limit) {
        const std::uint64_t got = factory->received.load(std::memory_order_acquire);
        lost += expected - got;
        expected = got;
        break;
      }
      std::this_thread::yield();
    }
    std::shared_ptr<Message> message;
    while (list->queueSize() > 0 && list->pop(message)) message.reset();
  };
  for (int i = 0; i < 4; ++i) sendBatch();

  // Baselines are taken after the warm-up, so its datagrams, losses and allocations stay out of
  // the results.
  const std::uint64_t receivedBefore = factory->received.load();
  const std::uint64_t lostBefore = lost;
  const std::uint64_t allocationsBefore = benchsupport::allocationCount();
  for (auto _ : state) sendBatch();
  const std::uint64_t allocations = benchsupport::allocationCount() - allocationsBefore;
  const std::uint64_t received = factory->received.load() - receivedBefore;

  // Items are datagrams counted, not sent: 10 iterations with 3 lost give 637, not 640.
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.SetBytesProcessed(static_cast<std::int64_t>(received * payload.size()));
  state.counters["allocs_per_datagram"] =
      received == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(received);
  state.counters["lost"] = static_cast<double>(lost - lostBefore);
  ::close(sender);
  channel->stop();
}

void BM_UdpChannelReceiveDropped(benchmark::State& state) { receiveBenchmark(state, false); }
// The argument is the payload size in bytes. Wall time is used because the receiving happens on
// the IO thread, outside this thread's CPU time.
BENCHMARK(BM_UdpChannelReceiveDropped)->Arg(100)->Arg(1400)->UseRealTime();

// Here the allocation counter also includes the messages the factory makes.
void BM_UdpChannelReceiveQueued(benchmark::State& state) { receiveBenchmark(state, true); }
BENCHMARK(BM_UdpChannelReceiveQueued)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
