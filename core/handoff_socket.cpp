/*
 * Chooses the name of the local socket for the browser hand-off, records it in the data folder,
 * and checks both the name and the process at the other end. The receiving side calls
 * prepare_handoff_socket, which writes the record; the connecting side reads it with
 * recorded_handoff_socket, tests it with untrusted_handoff_socket, and can ask
 * handoff_peer_is_own_user once it has a connection. The checks rest on ownership: folder, socket
 * and peer must belong to the current user. remove_handoff_socket undoes the preparation, and
 * repeats the checks before it deletes a socket.
 */
#include "core/handoff_socket.h"

#include "core/replace_file.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace zavri {

namespace {

constexpr const char* RECORD_FILE = "browser-socket";
constexpr const char* SOCKET_FILE = "browser.sock";
// Shared by the making of the random folder and by remove_handoff_socket, which knows that folder
// again by this prefix and its length.
constexpr const char* TEMP_PREFIX = "zavri-browser-";

// The path is normalised as text only, without a look at the disk, and given as UTF-8 bytes for
// the system calls and the record.
std::string utf8(const std::filesystem::path& p)
{
    const std::u8string u8 = p.lexically_normal().u8string();
    return std::string(u8.begin(), u8.end());
}

QString qt_text(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::filesystem::path from_utf8(const QString& s)
{
    const QByteArray bytes = s.toUtf8();
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

#ifndef _WIN32
// A socket path must fit sockaddr_un (104 to 108 bytes, terminator included).
bool fits(const std::filesystem::path& socket)
{
    // Where sun_path has 108 bytes the limit is 100, so the longest path accepted is 99 bytes;
    // with 104 bytes it is 95.
    return utf8(socket).size() < sizeof(sockaddr_un{}.sun_path) - 8;
}

// Why path is no folder of this user's that only this user may change: not a
// folder (a link to one included), another user's, or writable by others.
std::string not_private_folder(const std::filesystem::path& path, bool owner_only)
{
    struct stat st {};
    if (::lstat(utf8(path).c_str(), &st) != 0)
        return utf8(path) + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return utf8(path) + " is not a folder";
    if (st.st_uid != ::geteuid())
        return utf8(path) + " belongs to another user";
    // With owner_only, group and others may have no rights at all; without it they only may not
    // write. A folder of mode 0755 thus passes the second form and fails the first, and 0700
    // passes both.
    if ((st.st_mode & (owner_only ? 077 : 022)) != 0)
        return utf8(path) + " is open to other users";
    return {};
}

// dir made (0700) or found private; an existing one that is ours but open to
// others is closed.
std::string private_folder(const std::filesystem::path& dir)
{
    if (::mkdir(utf8(dir).c_str(), 0700) != 0 && errno != EEXIST)
        return utf8(dir) + ": " + std::strerror(errno);
    // lstat rather than stat, so a link at dir is not followed and the chmod is not applied to the
    // folder it leads to.
    struct stat st {};
    if (::lstat(utf8(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) != 0)
        ::chmod(utf8(dir).c_str(), 0700);
    // This check gives the verdict, whatever happened above: mkdir may have met an existing file
    // or link, and the result of chmod is not looked at.
    return not_private_folder(dir, true);
}
#endif

} // namespace

// Tries a folder under runtime_dir, then app_dir, then a new random folder in temp_dir, and takes
// the first that is private and short enough. Returns an empty string on failure, with the reason
// in *error, which must not be null.
QString prepare_handoff_socket(const std::filesystem::path& app_dir, const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& temp_dir, std::string* error)
{
    std::string name;
#ifdef _WIN32
    (void)runtime_dir;
    (void)temp_dir;
    // Pipes share one name space: a random part keeps another user from
    // creating this one first, and the pipe's access list admits this user.
    name = TEMP_PREFIX + QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
#else
    std::string why;
    if (!runtime_dir.empty() && runtime_dir.is_absolute()) {
        const std::filesystem::path dir = runtime_dir / "zavri";
        // The length is tested before private_folder runs, so no folder is made for a path that
        // could not be used.
        if (!fits(dir / SOCKET_FILE))
            why = "the runtime folder's path is too long";
        else if (std::string e = not_private_folder(runtime_dir, true); !e.empty())
            why = e;
        else if (std::string e2 = private_folder(dir); !e2.empty())
            why = e2;
        else
            name = utf8(dir / SOCKET_FILE);
    }
    // Reading by others is allowed here, unlike in the runtime folder: what matters is that nobody
    // else can put another socket in this one's place.
    if (name.empty() && fits(app_dir / SOCKET_FILE) && not_private_folder(app_dir, false).empty())
        name = utf8(app_dir / SOCKET_FILE);
    if (name.empty()) {
        // Never a name another user could guess: mkdtemp makes a new folder of
        // a random name, 0700.
        std::string pattern = utf8(temp_dir / (std::string(TEMP_PREFIX) + "XXXXXX"));
        // mkdtemp swaps the six X for six other characters, so the length can be tested before the
        // folder exists.
        if (!fits(std::filesystem::path(pattern) / SOCKET_FILE)) {
            *error = "no private folder for the browser socket has a path short enough";
            return {};
        }
        // The chosen name is written into pattern itself, which from here on is the new folder's
        // path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            *error = pattern + ": " + std::strerror(errno);
            return {};
        }
        name = utf8(std::filesystem::path(pattern) / SOCKET_FILE);
    }
#endif
    // Done last, when the name is settled: the other side learns the name from this record alone,
    // so a name that cannot be recorded is given up.
    if (std::string e = replace_file_contents(app_dir / RECORD_FILE, name + "\n"); !e.empty()) {
        *error = "the socket's name cannot be recorded: " + e;
        return {};
    }
    return qt_text(name);
}

QString recorded_handoff_socket(const std::filesystem::path& app_dir)
{
    // A missing record is no special case: the stream reads nothing and the result is an empty
    // string.
    std::ifstream in(app_dir / RECORD_FILE, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // One name on one line is the only form accepted. A line break left inside the text, or a zero
    // byte that would cut the path short in a system call, makes the whole record void.
    if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos)
        return {};
    return qt_text(text);
}

// Returns the objection as text, or an empty string when there is none. On Windows no name is
// objected to here; there the pipe's server process can be examined once connected.
std::string untrusted_handoff_socket(const QString& name)
{
#ifdef _WIN32
    (void)name;
    return {};
#else
    const std::filesystem::path socket = from_utf8(name);
    if (!socket.is_absolute())
        return utf8(socket) + " is not a path";
    // The folder comes before the socket: if others could write to it, they could exchange the
    // socket after the checks below had passed.
    if (std::string e = not_private_folder(socket.parent_path(), false); !e.empty())
        return e;
    struct stat st {};
    if (::lstat(utf8(socket).c_str(), &st) != 0)
        return utf8(socket) + ": " + std::strerror(errno);
    if (!S_ISSOCK(st.st_mode))
        return utf8(socket) + " is not a socket";
    if (st.st_uid != ::geteuid())
        return utf8(socket) + " belongs to another user";
    return {};
#endif
}

bool handoff_peer_is_own_user(qintptr descriptor)
{
#if defined(_WIN32)
    // The pipe's server process, and the user its token runs as.
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(descriptor), &pid))
        return false;
    // The SID returned points into *buffer, so the buffer must outlive it and each process needs
    // one of its own; theirs and mine therefore stay alive until EqualSid is done.
    const auto user_of = [](HANDLE process, std::vector<char>* buffer) -> PSID {
        HANDLE token = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY, &token))
            return nullptr;
        DWORD size = 0;
        // This first call is meant to fail: with no room given, it only stores the number of bytes
        // needed in size.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer->resize(size);
        const BOOL ok = GetTokenInformation(token, TokenUser, buffer->data(), size, &size);
        CloseHandle(token);
        return ok ? reinterpret_cast<TOKEN_USER*>(buffer->data())->User.Sid : nullptr;
    };
    HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (server == nullptr)
        return false;
    std::vector<char> theirs;
    std::vector<char> mine;
    const PSID their_sid = user_of(server, &theirs);
    const PSID my_sid = user_of(GetCurrentProcess(), &mine);
    CloseHandle(server);
    return their_sid != nullptr && my_sid != nullptr && EqualSid(their_sid, my_sid);
#elif defined(__linux__)
    // The kernel supplies these credentials for the connected socket, so the peer cannot state a
    // user id of its own choosing.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(static_cast<int>(descriptor), &uid, &gid) != 0)
        return false;
    return uid == ::geteuid();
#endif
}

void remove_handoff_socket(const std::filesystem::path& app_dir, const QString& name)
{
    std::error_code ec;
    // Only a record that still names this socket is removed; if another run has recorded its own
    // name since, that record stays.
    if (recorded_handoff_socket(app_dir) == name)
        std::filesystem::remove(app_dir / RECORD_FILE, ec);
#ifndef _WIN32
    const std::filesystem::path socket = from_utf8(name);
    if (name.isEmpty() || !not_private_folder(socket.parent_path(), false).empty())
        return;
    // Something that is not a socket, or belongs to another user, is left where it is.
    if (untrusted_handoff_socket(name).empty())
        std::filesystem::remove(socket, ec);
    // The random folder made for it goes too, when nothing else is in it.
    const std::string folder = socket.parent_path().filename().string();
    // The prefix has 14 characters, so only a folder name of exactly 20 fits; the "zavri" folder
    // and app_dir's usual ".zavri" stay. rmdir refuses a folder that is not empty.
    if (folder.rfind(TEMP_PREFIX, 0) == 0 && folder.size() == std::strlen(TEMP_PREFIX) + 6)
        ::rmdir(utf8(socket.parent_path()).c_str());
#endif
}

} // namespace zavri
