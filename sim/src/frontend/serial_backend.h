// Where the board's console (UART0) goes: the process's standard streams, nowhere, a file, a
// pseudo-terminal or a TCP socket on 127.0.0.1. Output bytes are passed on exactly as the board
// sent them; input bytes are collected without blocking and handed to the board by the app.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frontend/options.h"

namespace ev40 {

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  // A byte the board has shifted out.
  virtual void put(std::uint8_t byte) = 0;
  // Passes on whatever output is still buffered.
  virtual void flush() {}
  // Bytes that arrived from outside since the last call; never blocks.
  virtual std::string poll() { return {}; }
  // Whether poll() may ever return anything (the app polls only backends that do).
  virtual bool has_input() const { return false; }
  // Blocks until a peer is there (a TCP client); returns at once for the other backends.
  virtual void wait_for_client() {}
  // What to tell the user on stderr (the pty's path, the TCP port), empty if nothing.
  virtual std::string announcement() const { return {}; }
};

// Appends what `fd` has to offer without blocking (it need not be non-blocking itself). Returns
// false at end of file or on an error.
bool read_available(int fd, std::string& out);

// Standard streams: output to `out_fd`; input read from `in_fd` unless it is -1.
std::unique_ptr<SerialBackend> make_stdio_backend(int out_fd, int in_fd);

// The backend of `serial`. `stdin_input` says whether the stdio backend reads standard input (not
// when a terminal front-end or a scenario owns it). Throws InputError if it cannot be set up.
std::unique_ptr<SerialBackend> make_serial_backend(const SerialSpec& serial, bool stdin_input);

}  // namespace ev40
