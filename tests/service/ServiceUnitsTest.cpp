// The units of service/ (a header and its source are one unit) include each other without a
// loop: the processors reach the service through their link, the debug window subscribes to
// the service, and only the program file knows them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

// Unit -> the other units of service/ that it includes.
Graph ServiceUnits(const fs::path& top) {
  Graph graph;
  const std::regex include(R"re(^\s*#\s*include\s+"(service/[^"]+)\.(h|cpp)")re");
  for (const auto& entry : fs::recursive_directory_iterator(top / "service")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string unit = fs::relative(entry.path(), top).replace_extension().generic_string();
    auto& edges = graph[unit];
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, include) && m[1].str() != unit) edges.insert(m[1].str());
  }
  return graph;
}

// A loop as "a -> b -> a", or empty.
std::string FindLoop(const Graph& graph) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string loop;
  std::function<bool(const std::string&)> visit = [&](const std::string& u) {
    state[u] = 1;
    path.push_back(u);
    const auto it = graph.find(u);
    if (it != graph.end()) {
      for (const std::string& v : it->second) {
        if (state[v] == 1) {
          for (auto p = std::find(path.begin(), path.end(), v); p != path.end(); ++p) loop += *p + " -> ";
          loop += v;
          return true;
        }
        if (state[v] == 0 && visit(v)) return true;
      }
    }
    path.pop_back();
    state[u] = 2;
    return false;
  };
  for (const auto& [unit, edges] : graph)
    if (state[unit] == 0 && visit(unit)) break;
  return loop;
}

TEST(ServiceUnits, IncludeEachOtherWithoutALoop) {
  const fs::path top = fs::path(kwtest::TestSourceDir()).parent_path();
  const Graph graph = ServiceUnits(top);
  ASSERT_TRUE(graph.count("service/RemoteServiceMain")) << top;
  EXPECT_EQ(FindLoop(graph), "");
  // The finder itself sees a loop of two and one of three.
  EXPECT_EQ(FindLoop({{"a", {"b"}}, {"b", {"a"}}}), "a -> b -> a");
  EXPECT_EQ(FindLoop({{"a", {"b"}}, {"b", {"c"}}, {"c", {"d", "a"}}, {"d", {}}}), "a -> b -> c -> a");
  EXPECT_EQ(FindLoop({{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}), "");
}

}  // namespace
