// Sha256Pipe: SHA-256 of data handed over in pieces, computed on a thread of its own, so that the
// thread producing the data (a download) goes on while the previous pieces are hashed.
#pragma once

#include "platform/serial_executor.h"
#include "sign/sha256.h"

#include <cstddef>
#include <span>
#include <string>

class Sha256Pipe {
public:
    // At most this many bytes wait to be hashed; past it update() waits, so a producer faster
    // than the hash is slowed to it instead of filling memory.
    static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

    Sha256Pipe() = default;
    // What is still queued is dropped.
    ~Sha256Pipe() = default;
    Sha256Pipe(const Sha256Pipe&) = delete;
    Sha256Pipe& operator=(const Sha256Pipe&) = delete;

    // Copies the piece and queues it; callable from any one thread at a time.
    void update(std::span<const unsigned char> data);
    void update(const char* data, std::size_t size)
    {
        update({ reinterpret_cast<const unsigned char*>(data), size });
    }
    // Waits until every piece is hashed; 64 lower-case hex digits. The object is spent afterwards.
    std::string hexFinal();

private:
    Sha256 m_hash; // touched by the executor's thread only, until hexFinal has drained it
    // Declared last: its end (which waits for the piece being hashed) comes before m_hash's.
    SerialExecutor m_thread { kMaxPendingBytes };
};
