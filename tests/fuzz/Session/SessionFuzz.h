// The request road under random requests: the real server runs in this process (its
// library's entry points, a configuration with every port closed, in a private folder), and
// each input drives two of its sessions, an administrator's and a plain user's, over socket
// pairs handed to the server as accepted connections. Shared by the libFuzzer target and
// the test that replays the committed corpus.
//
// An input is a sequence of operations (at most kMaxOperations). Before them each session
// logs in and makes its live objects: a database object on a fresh copy of a database whose
// table holds a field of every kind, the table, some fields, a server-side cursor, an SQL
// connection (where the session serves them), a report project and a report made from it. An operation is one request on a live object (or, now
// and then, on any id), with a method code from the command tables and the hand-written
// parts (SessionFuzzCodes.h) and parameters from the input, from a small dictionary, or
// well-formed for the row's request parameters; or a request followed by file chunks, a
// reconnection, a packet cut short. After the input every session is closed, and the server
// is put back as it was: its variables, its users and its registrations.
//
// What must hold for any input: every packet the server sends is a well-formed OK, error or
// notice packet (or a file chunk of a transfer); no request waits for its reply longer than
// kReplyBoundSeconds; a session the client closes is gone from the server within
// kReplyBoundSeconds; no error reply carries 0x8250D (an exception of no kind the server
// knows reached the request loop). The process must not crash and, under the sanitizers,
// must not touch memory it does not own or leak.
//
// Not sent: the administrator's Restart and Shutdown (they take the server away from every
// later input of the process); the plain user sends them and is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sessionfuzz {

const int kMaxOperations = 48;
const int kReplyBoundSeconds = 15;

// Starts the server on first use (and stops it at the process's exit). Aborts with a
// message when it cannot start.
void Init();

// Runs one input. Returns an empty text when everything held, else what did not.
std::string RunOne(const std::uint8_t* data, std::size_t size);

}  // namespace sessionfuzz
