// The six resources of the client peer's diagnostic interface, in their order of registration.
#pragma once

#include <functional>
#include <memory>

#include "app/clientpeer/clientpeer_diagnostic_server.h"

class AutomataList;

namespace tarvo {

// Where the indexed resources take their JSON from; an empty source is the process's own
// registry (threads, io services, queues, relayed connections). Tests replace one to show a
// state the process cannot return to (a registry that was never made).
struct DiagnosticSources {
  DiagnosticServer::Source threads;
  DiagnosticServer::Source ioServices;
  DiagnosticServer::Source queues;
  DiagnosticServer::Source fallbacks;
};

// "/api/1/stats" (always null), "/api/1/threads", "/api/1/ioservices", "/api/1/cq",
// "/api/1/automatas" (the list `automata` hands out; null when it has none) and
// "/api/1/client/fallbacks".
DiagnosticServer::Resources clientPeerDiagnosticResources(
    std::function<std::shared_ptr<AutomataList>()> automata,
    DiagnosticSources sources = DiagnosticSources());

}  // namespace tarvo
