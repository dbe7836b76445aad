// The layer rule of the library: a file may include headers of its own layer and of the
// layers below it (lower numbers), never of a higher one. A folder's layer comes from the
// table below (the longest matching folder wins); a source folder missing from the table fails
// the check, so a new folder gets its layer when it is made.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

struct FolderLayer {
  const char* folder;  // below client_api/src, or "include" for the public header
  int layer;
};

// 1 runtime, 2 utilities, 3 crypto, 4 network probing, 5 packets, 6 framework and web-socket
// client, 7 statistics, 8 connection and transport, 9 streams and tunnels, 10 device requests,
// 11 client API (and the public C interface), 12 built-in web UI.
const FolderLayer kLayers[] = {
    {"base", 1},
    {"util", 2},
    {"util/topic", 2},
    {"crypto", 3},
    {"util/stun", 4},
    {"util/discovery", 4},
    {"comm/packet", 5},
    {"framework", 6},
    {"comm/websocket", 6},
    {"statistics", 7},
    {"comm/handshake", 8},
    {"comm/framing", 8},
    {"comm/fallback", 8},
    {"comm/local_connection", 8},
    {"app/clientpeer", 8},
    {"app/common/connection", 8},
    {"comm/streaming", 9},
    {"app/client/impl/utarvo_stream", 9},
    {"app/client/impl/proxy", 9},
    {"app/client/impl/utarvo", 10},
    {"app/client/impl/firmware", 10},
    {"app/client", 11},
    {"app/client/impl/request_handler", 11},
    {"include", 11},
    {"app/client/impl/magic", 12},
    {"app/client/impl/guirep", 12},
    {"app/client/impl/html_dd", 12},
    {"app/client/impl/tpt", 12},
};

// The layer of a path relative to client_api/src (a file or a folder); none when no folder of
// the table contains it.
std::optional<int> layerOf(const std::string& path) {
  std::optional<int> layer;
  std::size_t matched = 0;
  for (const FolderLayer& entry : kLayers) {
    const std::string folder = entry.folder;
    const bool inside = path.size() > folder.size() &&
                        path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    if (inside && folder.size() >= matched) {
      matched = folder.size();
      layer = entry.layer;
    }
  }
  return layer;
}

TEST(LayerTable, LongestFolderWins) {
  const struct {
    const char* path;
    std::optional<int> layer;
  } cases[] = {
      {"base/log.h", 1},
      {"util/buffer.h", 2},
      {"util/stun/stun_client.h", 4},
      {"util/stunner/x.h", 2},  // a folder boundary, not a text prefix
      {"comm/packet/packet.h", 5},
      {"comm/websocket/client/websocket_client_manager.h", 6},
      {"statistics/client/statistics_automata_client.h", 7},
      {"app/client/facade.h", 11},
      {"app/client/impl/utarvo/rpc_manager.h", 10},
      {"app/client/impl/utarvo_stream/utarvo_stream.h", 9},  // not inside impl/utarvo
      {"app/client/impl/session/tarvo_session.h", 11},
      {"app/client/impl/magic/commands/x.h", 12},
      {"baseline/x.h", std::nullopt},
      {"base", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(layerOf(c.path), c.layer) << c.path;
}

// Every breach of the rule below `root` (client_api or a tree shaped like it): an include of a
// higher layer's header, or a source folder without a layer.
std::vector<std::string> layerFaults(const fs::path& root, std::size_t& filesSeen) {
  const fs::path src = root / "src";
  const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> faults;
  filesSeen = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_directory()) {
      const std::string folder = fs::relative(entry.path(), src).generic_string();
      bool hasSources = false;
      for (const fs::directory_entry& file : fs::directory_iterator(entry.path())) {
        const std::string ext = file.path().extension().string();
        hasSources = hasSources || ext == ".h" || ext == ".cpp";
      }
      if (hasSources && !layerOf(folder + "/x")) {
        faults.push_back("folder " + folder + " has no layer in the table of layer_test.cpp");
      }
      continue;
    }
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    ++filesSeen;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    const std::optional<int> own = layerOf(file);
    if (!own) continue;  // reported for its folder
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch match;
      if (!std::regex_search(line, match, includeLine)) continue;
      const std::string header = match[1];
      std::optional<int> target;
      if (fs::exists(src / header)) {
        target = layerOf(header);
      } else if (fs::exists(root / "include" / header)) {
        target = layerOf("include/" + header);
      }
      if (target && *target > *own) {
        faults.push_back(file + " (layer " + std::to_string(*own) + ") includes " + header +
                         " (layer " + std::to_string(*target) + ")");
      }
    }
  }
  return faults;
}

TEST(Layers, TheCheckFindsUpwardIncludesAndUnplacedFolders) {
  test::TempDir dir;
  const fs::path root = dir.path();
  for (const char* folder : {"src/base", "src/util", "src/comm/packet", "src/mystery", "include"}) {
    fs::create_directories(root / folder);
  }
  test::writeFile(dir.file("src/comm/packet/packet.h"), "#pragma once\n");
  test::writeFile(dir.file("include/tarvo_client_api.h"), "#pragma once\n");
  test::writeFile(dir.file("src/util/buffer.h"), "#include \"base/log.h\"\n");
  test::writeFile(dir.file("src/base/log.h"), "#include <vector>\n#include \"util/missing.h\"\n");
  test::writeFile(dir.file("src/base/log.cpp"),
                  "#include \"base/log.h\"\n  #  include \"comm/packet/packet.h\"\n");
  test::writeFile(dir.file("src/util/api.cpp"), "#include \"tarvo_client_api.h\"\n");
  test::writeFile(dir.file("src/mystery/x.cpp"), "\n");
  std::size_t files = 0;
  std::vector<std::string> faults = layerFaults(root, files);
  std::sort(faults.begin(), faults.end());
  const std::vector<std::string> expected = {
      "base/log.cpp (layer 1) includes comm/packet/packet.h (layer 5)",
      "folder mystery has no layer in the table of layer_test.cpp",
      "util/api.cpp (layer 2) includes tarvo_client_api.h (layer 11)",
  };
  EXPECT_EQ(faults, expected);
  EXPECT_EQ(files, 6u);
}

TEST(Layers, NoFileIncludesAHeaderOfAHigherLayer) {
  const char* top = std::getenv("TARVO_TEST_SOURCE_DIR");
  ASSERT_NE(top, nullptr) << "TARVO_TEST_SOURCE_DIR names the source tree";
  const fs::path root = fs::path(top) / "client_api";
  ASSERT_TRUE(fs::is_directory(root / "src")) << root;
  std::size_t files = 0;
  for (const std::string& fault : layerFaults(root, files)) ADD_FAILURE() << fault;
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace tarvo
