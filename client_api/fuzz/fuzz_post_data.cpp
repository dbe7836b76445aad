// Fuzzes the POST data road of a fetch: a receiver built from the bytes (with and without a
// leading "Content-Type: " line, with an empty or a given MIME type) and parsePostData over
// it. The data is copied into a buffer of exactly its size, so a read past it is caught.
// Checks the receiver's moves and that the header block is stripped only at a blank line (and
// never from a multipart body, which begins with "--").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/request_handler/post_data_receiver_helper.h"
#include "base/log.h"
#include "util/http_utils.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const char* const kTypes[] = {"",
                              "application/x-www-form-urlencoded",
                              "text/plain",
                              "multipart/form-data; boundary=XyZ",
                              "multipart/form-data",
                              "application/octet-stream"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::logShutdown();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = bytes[0];
  std::string text(reinterpret_cast<const char*>(bytes + 1), size - 1);
  // Half the inputs get the header line a browser may leave, with a MIME type from the input.
  if (selector & 0x80) text = "Content-Type: " + text;
  const std::string mimeType = kTypes[selector % (sizeof kTypes / sizeof kTypes[0])];

  std::vector<char> buffer(text.begin(), text.end());  // exactly the data, no terminator
  const char* data = buffer.empty() ? nullptr : buffer.data();
  tarvo::ApiPostDataReceiver receiver(data, buffer.size(), mimeType);

  // The receiver stays inside the buffer; it moves only for an empty MIME type, past a CR LF.
  check(receiver.length() <= buffer.size());
  if (receiver.length() != 0) {
    check(receiver.data() >= data && receiver.data() + receiver.length() == data + buffer.size());
  }
  if (receiver.length() != buffer.size()) {
    check(mimeType.empty());
    const std::size_t moved = buffer.size() - receiver.length();
    check(moved >= 16 && buffer[moved - 2] == '\r' && buffer[moved - 1] == '\n');
    check(receiver.mimeType() == text.substr(14, moved - 16));
  } else if (!mimeType.empty()) {
    check(receiver.mimeType() == mimeType);
  }

  std::string taken;
  std::string takenType;
  check(receiver.getPostData(taken, takenType) == 0);
  check(taken.size() == receiver.length() && takenType == receiver.mimeType());

  std::string body;
  const bool stripped = tarvo::PostDataReceiverHelper::stripHttpHeader(taken, body);
  if (taken.find_first_of("\r\n") == std::string::npos || taken.compare(0, 2, "--") == 0) {
    check(stripped && body == taken);
  } else if (stripped) {
    // What was cut ends in a blank line: LF, then only CRs, then LF.
    const std::string head = taken.substr(0, taken.size() - body.size());
    check(head.size() >= 2 && head.back() == '\n');
    const std::size_t previous = head.find_last_not_of('\r', head.size() - 2);
    check(previous != std::string::npos && head[previous] == '\n');
  }

  tarvo::ParameterMap fields = {{"keep", "1"}};
  const int status = tarvo::PostDataReceiverHelper(&receiver).parsePostData(fields);
  check(status == 0 || status == 4 || status == 5);
  check(status != 4 || receiver.mimeType().empty());
  if (status != 0) check(fields.size() == 1 && fields.at("keep") == "1");
  return 0;
}
