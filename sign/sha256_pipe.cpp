// Sha256Pipe: each piece is one job of a bounded serial executor, hashed in the order it came.
#include "sign/sha256_pipe.h"

#include <vector>

void Sha256Pipe::update(std::span<const unsigned char> data)
{
    if (data.empty())
        return;
    m_thread.post(
        [this, piece = std::vector<unsigned char>(data.begin(), data.end())] {
            m_hash.update(piece);
        },
        data.size());
}

std::string Sha256Pipe::hexFinal()
{
    m_thread.drain();
    return m_hash.hexFinal();
}
