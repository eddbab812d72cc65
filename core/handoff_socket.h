#pragma once
// Where the window's browser socket lies, and whether a socket found there may
// be trusted with the browser's cookies. The window picks a folder that only
// its user can enter and records the socket's name in its data folder; the
// native host reads that record and, before it sends anything, checks that
// the socket, its folder and the process listening on it belong to its own
// user. Stateless functions over the file system; any thread.

#include <QString>

#include <filesystem>
#include <string>

namespace zavri {

// The window: a socket name in the first place that is private to the user:
// runtime_dir/zavri (made 0700) when runtime_dir is given and the user's own,
// else app_dir itself when the path fits the platform's socket limit, else a
// new folder of a random name (0700) under temp_dir. On Windows: a pipe name
// with a random part. The name is recorded in app_dir; empty with the reason
// in *error when no place can be made.
QString prepare_handoff_socket(const std::filesystem::path& app_dir, const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& temp_dir, std::string* error);

// The host: the name the window recorded in app_dir, or empty when none is.
QString recorded_handoff_socket(const std::filesystem::path& app_dir);

// Why the socket at name must not be used (its folder or the socket itself is
// another user's, the folder is open to others, or it is not a socket), or an
// empty text when it may be. Windows: pipes have no folder; always empty.
std::string untrusted_handoff_socket(const QString& name);

// Whether the process at the other end of a connected local socket (its
// descriptor, as QLocalSocket::socketDescriptor gives it) runs as this user.
bool handoff_peer_is_own_user(qintptr descriptor);

// The window on quit: the socket, the random folder it made for it and the
// record go; nothing else is touched.
void remove_handoff_socket(const std::filesystem::path& app_dir, const QString& name);

} // namespace zavri
