// The folders of the server include one another in one direction only: read from the
// sources' own #include lines, no folder reaches itself again through the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The folder a file belongs to: the framework ("Server": Includes/Server and the files
// directly in Sources/Server), a subfolder of Sources/Server or of Sources/ProxyObjects
// ("Server/ClientHandlers", "ProxyObjects/Table"), any other folder of Sources with
// everything below it ("Utilities"), or the entry points directly in Sources ("Sources").
// The files directly in Sources/ProxyObjects are its own folder ("ProxyObjects").
std::string FolderOf(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts[0] == "Includes") return parts[1] == "Server" ? "Server" : "Includes/" + parts[1];
  if (parts.size() == 2) return "Sources";
  if ((parts[1] == "Server" || parts[1] == "ProxyObjects") && parts.size() > 3) return parts[1] + "/" + parts[2];
  return parts[1];
}


struct Edge {
  std::string from, to;
  bool operator<(const Edge& other) const { return from != other.from ? from < other.from : to < other.to; }
};

struct IncludeGraph {
  // Each edge between two folders with one include that makes it, "file -> included file".
  std::map<Edge, std::string> edges;
  int filesRead = 0;
};

// The include lines of the .h, .cpp and .inc files under root/Sources and root/Includes
// that name another such file (looked for under Sources, Includes, then beside the file).
IncludeGraph ReadIncludes(const fs::path& root) {
  IncludeGraph graph;
  const std::regex include("^\\s*#\\s*include\\s+\"([^\"]+)\"");
  for (const char* base : {"Sources", "Includes"}) {
    if (!fs::exists(root / base)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / base)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".inc")) continue;
      ++graph.filesRead;
      const fs::path file = fs::relative(entry.path(), root);
      std::ifstream in(entry.path());
      std::string line;
      std::smatch match;
      while (std::getline(in, line)) {
        if (!std::regex_search(line, match, include)) continue;
        const std::string name = match[1];
        for (const fs::path& candidate :
             {fs::path("Sources") / name, fs::path("Includes") / name, file.parent_path() / name}) {
          if (!fs::is_regular_file(root / candidate)) continue;
          const Edge edge{FolderOf(file), FolderOf(candidate.lexically_normal())};
          if (edge.from != edge.to && !graph.edges.count(edge))
            graph.edges[edge] = file.string() + " -> " + candidate.lexically_normal().string();
          break;
        }
      }
    }
  }
  return graph;
}

// The edges that close a cycle (their target reaches their source again), each with the
// include that makes it; the allowed edges count as absent.
std::vector<std::string> CycleEdges(const IncludeGraph& graph, const std::set<Edge>& allowed) {
  std::map<std::string, std::set<std::string>> next;
  for (const auto& edge : graph.edges)
    if (!allowed.count(edge.first)) next[edge.first.from].insert(edge.first.to);
  const auto reaches = [&next](const std::string& from, const std::string& to) {
    std::set<std::string> seen;
    std::vector<std::string> open{from};
    while (!open.empty()) {
      const std::string folder = open.back();
      open.pop_back();
      if (folder == to) return true;
      if (!seen.insert(folder).second) continue;
      for (const auto& n : next[folder]) open.push_back(n);
    }
    return false;
  };
  std::vector<std::string> found;
  for (const auto& edge : graph.edges) {
    if (allowed.count(edge.first) || !reaches(edge.first.to, edge.first.from)) continue;
    found.push_back(edge.first.from + " -> " + edge.first.to + " (" + edge.second + ")");
  }
  return found;
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(FolderLayers, NoFolderIncludesItselfThroughOthers) {
  const IncludeGraph graph = ReadIncludes(fs::path(LSRV_SOURCE_ROOT));
  EXPECT_GT(graph.filesRead, 100);
  EXPECT_GT(graph.edges.size(), 5u);
  for (const std::string& edge : CycleEdges(graph, {}))
    ADD_FAILURE() << "closes a cycle between the folders: " << edge;
}

// The check itself, on a small tree: the framework that includes a session's header is
// caught, through the subfolder and the server object alike, and nothing else is.
TEST(FolderLayers, ACycleThroughASubfolderIsFound) {
  const fs::path root = fs::temp_directory_path() / ("folder_layers_" + std::to_string(::getpid()));
  fs::remove_all(root);
  Write(root / "Includes/Server/Base.h", "#pragma once\n");
  Write(root / "Sources/Server/Base.cpp", "#include \"Server/Base.h\"\n#include \"Server/ClientHandlers/Session.h\"\n");
  Write(root / "Sources/Server/ClientHandlers/Session.h", "#include \"ServerObjects/Object.h\"\n");
  Write(root / "Sources/ServerObjects/Object.h", "#include \"Server/Base.h\"\n#include \"Utilities/Tool.h\"\n");
  Write(root / "Sources/Utilities/Tool.h", "#pragma once\n");
  Write(root / "Sources/Entry.cpp", "#include \"Tool.h\"\n#include \"ServerObjects/Object.h\"\n");
  // The base of the remote objects that includes a kind built on it closes a cycle inside
  // ProxyObjects; the factory beside the kinds may include them all.
  Write(root / "Sources/ProxyObjects/Common/Base.cpp", "#include \"ProxyObjects/Table/Table.h\"\n");
  Write(root / "Sources/ProxyObjects/Table/Table.h", "#include \"ProxyObjects/Common/Base.h\"\n");
  Write(root / "Sources/ProxyObjects/Common/Base.h", "#pragma once\n");
  Write(root / "Sources/ProxyObjects/Factory.cpp", "#include \"ProxyObjects/Table/Table.h\"\n");
  const IncludeGraph graph = ReadIncludes(root);
  std::vector<std::string> found = CycleEdges(graph, {});
  EXPECT_EQ(found, (std::vector<std::string>{
                       "ProxyObjects/Common -> ProxyObjects/Table (Sources/ProxyObjects/Common/Base.cpp -> "
                       "Sources/ProxyObjects/Table/Table.h)",
                       "ProxyObjects/Table -> ProxyObjects/Common (Sources/ProxyObjects/Table/Table.h -> "
                       "Sources/ProxyObjects/Common/Base.h)",
                       "Server -> Server/ClientHandlers (Sources/Server/Base.cpp -> Sources/Server/ClientHandlers/Session.h)",
                       "Server/ClientHandlers -> ServerObjects (Sources/Server/ClientHandlers/Session.h -> "
                       "Sources/ServerObjects/Object.h)",
                       "ServerObjects -> Server (Sources/ServerObjects/Object.h -> Includes/Server/Base.h)"}));
  EXPECT_EQ(CycleEdges(graph, {{"Server", "Server/ClientHandlers"}, {"ProxyObjects/Common", "ProxyObjects/Table"}}),
            std::vector<std::string>());
  // The bare name of a file of another folder is no include of it.
  EXPECT_EQ(graph.edges.count(Edge{"Sources", "Utilities"}), 0u);
  fs::remove_all(root);
}

}  // namespace
