// A scripted stand-in for the library's exports, behind the wrapper's function table: plain C
// functions over one current instance, so that tests can give statuses, short reads and stalls
// that the real library cannot be made to give.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/tarvo.h"

namespace brannic::test {

struct FakeLibrary {
  // Scripted results, consumed from the front; an empty queue gives `fallback`.
  struct Script {
    std::deque<int> statuses;
    int fallback = 0;
    int next() {
      if (statuses.empty()) return fallback;
      const int s = statuses.front();
      statuses.pop_front();
      return s;
    }
  };

  Script startup, openSession, createProfile, setInterface, streamOpen, streamClose, write, read;
  std::vector<int> writeSizes;   // length of every write call
  std::vector<int> readOffered;  // room offered by every read call
  std::deque<int> readPieces;    // bytes handed out per read call (then all that is asked)
  qint64 clock = 0;              // the fake clock the wrapper reads
  int advancePerWrite = 0;       // ms the fake clock moves during a write call
  int advancePerRead = 0;
  int closeCalls = 0, openSessionCalls = 0, createProfileCalls = 0, interfaceCalls = 0;
  int invokeCalls = 0, freeCalls = 0;
  std::vector<int> waits;
  std::string lastDocument, lastUrl;
  std::function<std::string(const std::string& url)> rpc;  // the reply of an invoke
  int rpcStatus = 0;
  std::vector<std::string> localDevices;
  int localStatus = 0;

  static FakeLibrary*& current() {
    static FakeLibrary* instance = nullptr;
    return instance;
  }
  FakeLibrary() { current() = this; }
  ~FakeLibrary() { current() = nullptr; }

  static char* copy(const std::string& text) {
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
  }

  static TarvoFunctions functions() {
    TarvoFunctions f;
    f.TarvoStartUp = [](const char*) { return current()->startup.next(); };
    f.TarvoShutdown = [] { return 0; };
    f.TarvoOpenSession = [](TarvoSessionHandle* s, const char*, const char*) {
      ++current()->openSessionCalls;
      *s = 7;
      return current()->openSession.next();
    };
    f.TarvoCloseSession = [](TarvoSessionHandle) { return 0; };
    f.TarvoRpcSetDefaultInterface = [](TarvoSessionHandle, const char* doc, char** error) {
      ++current()->interfaceCalls;
      current()->lastDocument = doc;
      const int s = current()->setInterface.next();
      *error = s ? copy("interface refused") : nullptr;
      return s;
    };
    f.TarvoRpcInvoke = [](TarvoSessionHandle, const char* url, char** json) {
      ++current()->invokeCalls;
      current()->lastUrl = url;
      *json = nullptr;
      if (current()->rpc) {
        const std::string reply = current()->rpc(url);
        if (!reply.empty()) *json = copy(reply);
      }
      return current()->rpcStatus;
    };
    f.TarvoStreamOpen = [](TarvoStreamHandle* s, TarvoSessionHandle, const char*) {
      *s = 9;
      return current()->streamOpen.next();
    };
    f.TarvoStreamClose = [](TarvoStreamHandle) {
      ++current()->closeCalls;
      return current()->streamClose.next();
    };
    f.TarvoStreamWrite = [](TarvoStreamHandle, const char*, int length) {
      current()->writeSizes.push_back(length);
      current()->clock += current()->advancePerWrite;
      return current()->write.next();
    };
    f.TarvoStreamReadIntoBuf = [](TarvoStreamHandle, char* buffer, int size, int* length) {
      FakeLibrary* l = current();
      l->readOffered.push_back(size);
      l->clock += l->advancePerRead;
      const int s = l->read.next();
      if (s != 0) return s;
      int n = size;
      if (!l->readPieces.empty()) {
        n = std::min(size, l->readPieces.front());
        l->readPieces.pop_front();
      }
      for (int i = 0; i < n; ++i) buffer[i] = static_cast<char>('A' + l->readOffered.size());
      *length = n;
      return 0;
    };
    f.TarvoStatusStr = [](int status) -> const char* {
      static std::string text;
      text = "status text " + std::to_string(status);
      return text.c_str();
    };
    f.TarvoFree = [](void* block) {
      if (current()) ++current()->freeCalls;
      std::free(block);
      return 0;
    };
    f.TarvoGetLocalDevices = [](char*** list, int* count) {
      const auto& ids = current()->localDevices;
      *count = static_cast<int>(ids.size());
      *list = static_cast<char**>(std::malloc(sizeof(char*) * (ids.size() + 1)));
      for (std::size_t i = 0; i < ids.size(); ++i) (*list)[i] = copy(ids[i]);
      return current()->localStatus;
    };
    f.TarvoCreateProfile = [](const char*, const char*) {
      ++current()->createProfileCalls;
      return current()->createProfile.next();
    };
    return f;
  }

  // Timing over the fake clock: waits are recorded and move the clock, nothing sleeps.
  TarvoTiming timing() {
    TarvoTiming t;
    t.wait = [this](int ms) {
      waits.push_back(ms);
      clock += ms;
    };
    t.nowMs = [this] { return clock; };
    t.pumpEvents = [] {};
    return t;
  }
};

}  // namespace brannic::test
