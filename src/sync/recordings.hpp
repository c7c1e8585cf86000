// Call recordings: the three operations that attach and list them, the
// recording reply, and the fold of the centre's results into recordings and
// calls. The upload step of the cycle is upload_recordings (outbox.hpp); the
// pull of results is pull_recording_results (pull.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/pull.hpp"

namespace crm_sync {

using db::Json;

// The largest recording the centre takes: 50 MiB.
inline constexpr std::size_t kMaxRecordingBytes = 52'428'800;

// `recordings.upload` {call_id, path, duration_sec?}: attaches a recording
// file that lies on this computer (an accepted type, at most 50 MB) to a call,
// as a new row "local", and asks for a sync cycle. The recording reply.
// Errors: the `invalid` argument and file sentences, "not_found: That record
// no longer exists." for an unknown call, the mode sentence outside centre
// mode. Takes the database lock itself: call without it.
db::Result<Json> attach_recording_file(db::App& app, const Json& args);
// `recordings.upload_data` {call_id, data_base64, name?, mime?, duration_sec?}:
// decodes the recording into a new file of the workspace's "recordings" folder
// without the database lock, then attaches it; a refused attach removes the
// file again. Errors: as attach_recording_file, and the data sentences.
db::Result<Json> upload_recording_base64(db::App& app, const Json& args);
// `recordings.list` {call_id?, limit?}: recording replies, newest first.
db::Result<Json> list_recordings(db::App& app, const Json& args);
// A recordings row as the interface sees it: id, call_id, status,
// duration_sec, transcript, review, error, created_at (missing ones null).
Json recording_json(const Json& row);
// The extension a recording is written with for a file name (after its last
// ".", lower-cased) or else a MIME type; none when neither is a recording.
std::optional<std::string> recording_extension(std::string_view name, std::string_view mime);

// The files the recordings rows name (`local_path`), read in the caller's
// transaction before the rows go.
db::Result<std::vector<std::string>> recording_file_paths(db::Connection& conn);
// Deletes those of `paths` that are regular files lying directly in the
// workspace's "recordings" folder, the one the desk writes recordings into.
// A file elsewhere (attached from the person's own folders), a path that
// climbs out of the folder or passes through a symbolic link, and a link
// itself are left alone. A file that cannot be deleted is logged and the
// others go on. Call without the database lock.
void remove_recording_files(const db::App& app, const std::vector<std::string>& paths);

// Folds one page of the centre's recording results into the recordings and
// their calls, then stores the highest `seq` read (never below `mark`) as the
// recordings mark. A result whose call cannot take its review is logged and
// skipped alone. Runs in the caller's pull transaction.
db::Result<void> apply_recording_result(db::Connection& conn, std::int64_t mark, const Json& items,
                                        PullChanges& changes);

}  // namespace crm_sync
