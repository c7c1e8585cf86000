// Times `recordings.upload_data` of a 50 MB recording inside the engine: the
// base64 text decoded and written into the workspace's recordings folder, and
// the row attached. Prints the time, the peak memory the operation adds to
// the process beyond the text it was handed, and how long another thread
// waited for the database lock meanwhile (a probe takes it every
// millisecond); beside it, the same data decoded whole into memory and then
// written, and a plain write of 50 MB already in memory.
//
//   cmake --build build --target recording_decode_bench
//   build/recording_decode_bench [--runs 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "centre/centre.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "lock_probe.hpp"
#include "support/temp_folder.hpp"
#include "sync/recordings.hpp"
#include "sync/sync.hpp"

namespace {

using bench::Clock;
using bench::LockProbe;
using bench::ms_since;
using bench::must;
constexpr std::size_t kRecordingBytes = 52'428'800;

int runs_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") return std::atoi(argv[i + 1]);
  return 5;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  return 0;
}

// Starts a new peak: the kernel sets VmHWM back to the present VmRSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Random bytes as base64, so that the decoder sees every character.
std::string recording_text() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(kRecordingBytes / 3 * 4, 'A');  // 52,428,798 bytes: just under the cap
  std::uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1664525u + 1013904223u;
    c = kAlphabet[state >> 26];
  }
  return "data:audio/webm;base64," + text;
}

std::shared_ptr<db::App> linked_workspace(const std::filesystem::path& folder) {
  auto conn = must(db::open_connection((folder / "crm.db").string()));
  must(db::execute_batch(*conn, db::workspace_schema()));
  must(db::migrate_schema(*conn));
  must(crm_sync::install(*conn));
  must(db::execute_batch(*conn, R"sql(
    INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New');
    INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at)
    VALUES (1, 'Madina Yusupova', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
    INSERT INTO calls (id, lead_id, user_id, started_at) VALUES (5, 1, 1, '2026-12-08T11:53:00Z');)sql"));
  must(db::save_setting(*conn, "workspace_mode", "centre"));
  auto app = std::make_shared<db::App>(folder.string(), std::move(conn));
  centre::set_mode(*app, "centre");
  return app;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, runs_argument(argc, argv));
  const auto folder = test::temp_folder("crm-recording-bench");
  auto app = linked_workspace(folder);
  const db::Json args = {{"call_id", 5}, {"name", "voice.webm"}, {"data_base64", recording_text()}};
  const std::string& text = args["data_base64"].get_ref<const std::string&>();

  std::vector<double> times, extra, waits;
  for (int run = 0; run < runs; ++run) {
    reset_peak();
    const double before = status_mib("VmRSS");
    LockProbe probe(*app);
    const auto start = Clock::now();
    must(crm_sync::upload_recording_base64(*app, args));
    times.push_back(ms_since(start));
    waits.push_back(probe.longest());
    extra.push_back(status_mib("VmHWM") - before);
    std::filesystem::remove_all(folder / "recordings");
  }
  std::printf(
      "upload_data of 50 MB: median %.0f ms, peak extra memory median %.1f MiB (largest %.1f), "
      "longest lock wait meanwhile %.2f ms (median of runs %.2f)\n",
      median(times), median(extra), *std::max_element(extra.begin(), extra.end()),
      *std::max_element(waits.begin(), waits.end()), median(waits));

  std::vector<double> whole_times, whole_extra, write_times;
  for (int run = 0; run < runs; ++run) {
    reset_peak();
    const double before = status_mib("VmRSS");
    const auto start = Clock::now();
    const db::Blob bytes = db::decode_base64(std::string_view(text).substr(text.find(',') + 1)).value();
    const auto written_at = Clock::now();
    std::ofstream(folder / "whole.webm", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    whole_times.push_back(ms_since(start));
    write_times.push_back(ms_since(written_at));
    whole_extra.push_back(status_mib("VmHWM") - before);
    std::filesystem::remove(folder / "whole.webm");
  }
  std::printf(
      "decoded whole, then written: median %.0f ms, peak extra memory median %.1f MiB; "
      "the write alone of 50 MB in memory: median %.0f ms\n",
      median(whole_times), median(whole_extra), median(write_times));
  std::filesystem::remove_all(folder);
  return 0;
}
