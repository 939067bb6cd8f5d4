// The project snapshot for run_wrk.sh, which serves it with the real engine beside the Go
// servers.
//   api_snapshot_server gen DIR          fills DIR/kestrun.db with the 60-episode, 900-shot
//                                        project and writes its snapshot to DIR/snapshot.json

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../common/fill.h"
#include "base/json.h"
#include "store/store.h"

namespace {

constexpr const char* kProject = "prj_snap";

int Gen(const std::string& dir) {
  auto st = store::Store::Open(dir + "/kestrun.db");
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  benchfill::FillSnapshotProject(**st, kProject);
  auto snap = (*st)->Snapshot(kProject);
  if (!snap) {
    std::fprintf(stderr, "%s\n", snap.error().Message().c_str());
    return 1;
  }
  auto text = base::json::Encode(*snap);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().Message().c_str());
    return 1;
  }
  std::ofstream(dir + "/snapshot.json", std::ios::binary) << *text;
  std::printf("snapshot: %zu episodes, %zu shots, %zu bytes\n", snap->Episodes.size(), snap->Shots.size(),
              text->size());
  return (*st)->Close() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "gen") == 0) return Gen(argv[2]);
  std::fprintf(stderr, "usage: api_snapshot_server gen DIR\n");
  return 2;
}
