// What the stand-in server needs from the operating system: the local time,
// its own executable's path, the console's behaviour on a closed pipe and a
// loopback TCP listener. One implementation per system (host_posix.cc,
// host_win.cc), so main.cc reads the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>

namespace fakegame {

// A socket: a descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The local time of `t`.
std::tm LocalTime(std::time_t t);

// This program's executable; empty when the system does not say.
std::filesystem::path ExecutablePath();

// Sets up the console's standard streams. On POSIX SIGPIPE is ignored (as
// the JVM does) unless `native`, so that a write to a closed pipe fails
// instead of ending the program. Windows has no such signal: a write to a
// closed pipe fails and the program goes on, whatever `native` says.
void PrepareConsole(bool native);

// A listener on 127.0.0.1:`port` that child processes do not inherit, or
// kNoSocket.
Socket ListenOn(int port);

// The next connection, or kNoSocket.
Socket Accept(Socket listener);

// Up to `n` bytes; 0 at the end of the connection, below 0 on an error.
long ReadSome(Socket s, void* buf, std::size_t n);
long WriteSome(Socket s, const void* buf, std::size_t n);

void CloseSocket(Socket s);

}  // namespace fakegame
