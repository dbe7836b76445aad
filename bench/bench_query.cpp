// A datapoint question as the desktop program asks it: the request bound from its JSON and
// encoded, the reply decoded and written as JSON; per second, beside jsoncpp alone parsing and
// writing the same two texts in the same run (goal: at most twice jsoncpp's time).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_model.h"
#include "app/client/impl/utarvo/query_parser.h"
#include "base/log.h"
#include "bench_compare.h"
#include "util/buffer.h"

namespace {

// The model both directions are bound against: names and types here must agree with the keys of
// kRequestJson and the byte order and widths in kReply, or the benchmark is skipped as refused.
const char* const kDocument = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="4711" name="datapointReadValue.json" description="Read datapoint values">
    <request>
      <parameter name="object" type="uint8"/>
      <parameter name="address" type="uint16"/>
      <parameter name="length" type="uint16"/>
    </request>
    <response format="json">
      <parameter name="address" type="uint16"/>
      <parameter name="status" type="uint8"/>
      <list name="values"><parameter name="value" type="int16"/></list>
    </response>
  </query>
</utarvo_queries>)";

const std::string kRequestJson = R"({"request":{"address":4096,"length":2,"object":3}})";
// address 4096, status 0, two values: 215 and -40.
const std::vector<std::uint8_t> kReply = {0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0xD7, 0xFF, 0xD8};

// Calls per batch on each side; the rates multiply by it, so 100 iterations count as 6400
// questions.
constexpr int kBatch = 64;

void BM_DatapointQuestion(benchmark::State& state) {
  tarvo::logShutdown();
  std::int32_t error = 0;
  const auto map = tarvo::QueryModelFactory(kDocument, nullptr).load(error);
  if (!map) {
    state.SkipWithError("document refused");
    return;
  }
  // The key is the query's name attribute in kDocument, so rename both together.
  const std::shared_ptr<const tarvo::QueryModel> model = map->at("datapointReadValue.json");
  const tarvo::QueryParser parser;
  const std::string queryString = "json=" + kRequestJson;
  std::vector<std::uint8_t> body(1500);

  // Ours once, to take the reply text jsoncpp parses and writes below.
  std::string replyJson;
  {
    std::string message;
    auto query = parser.parse(queryString, {}, model, error, message);
    tarvo::IBuffer in(kReply);
    // Decoding has to succeed before the text is taken, because that text becomes jsoncpp's input
    // and both sides must handle the same reply.
    if (!query || !query->response().decode(in)) {
      state.SkipWithError("datapoint question refused");
      return;
    }
    replyJson = query->toJSONString();
  }

  // Reader and writer are built once, outside the timed calls, so jsoncpp is charged for parsing
  // and writing only.
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const Json::StreamWriterBuilder writer;
  std::size_t failures = 0;
  const auto ours = [&] {
    std::int32_t code = 0;
    std::string message;
    // Each call binds a new query, since decoding the reply fills the object that toJSONString
    // then writes.
    const auto query = parser.parse(queryString, {}, model, code, message);
    if (!query) {
      ++failures;
      return;
    }
    tarvo::OBuffer out(body.data(), body.size());
    tarvo::IBuffer in(kReply);
    // A failed encode short-circuits the decode, so one question adds at most one failure.
    if (!query->request().encode(out) || !query->response().decode(in)) ++failures;
    const std::string text = query->toJSONString();
    benchmark::DoNotOptimize(text.data());
  };
  // Two parses and two writes through Json::Value, with no model, binding or binary coding, set
  // the yardstick.
  const auto raw = [&] {
    Json::Value request;
    Json::Value reply;
    std::string errors;
    reader->parse(kRequestJson.data(), kRequestJson.data() + kRequestJson.size(), &request,
                  &errors);
    const std::string requestText = Json::writeString(writer, request);
    reader->parse(replyJson.data(), replyJson.data() + replyJson.size(), &reply, &errors);
    const std::string replyText = Json::writeString(writer, reply);
    benchmark::DoNotOptimize(requestText.data());
    benchmark::DoNotOptimize(replyText.data());
  };
  const auto [oursSeconds, rawSeconds] = benchsupport::alternateBatches(state, kBatch, ours, raw);
  // Failures are only counted inside the batches and reported here, so a single one marks the
  // whole run as failed.
  if (failures != 0) state.SkipWithError("a datapoint question failed");
  const double questions = static_cast<double>(state.iterations()) * kBatch;
  state.counters["questions_per_s"] = questions / oursSeconds;
  state.counters["jsoncpp_per_s"] = questions / rawSeconds;
  // Time over time, so lower is better: 0.3 s against 0.2 s gives 1.5, within the goal of 2.
  state.counters["time_vs_jsoncpp"] = oursSeconds / rawSeconds;
}
BENCHMARK(BM_DatapointQuestion);

}  // namespace

BENCHMARK_MAIN();
