// A check of a whisper.cpp model file before whisper.cpp reads it.
//
// whisper.cpp 1.9.1 trusts the file: a header value that no released model
// carries (a mel filter of another width, a text context of one or two
// positions, a context of 2^28, a vocabulary below its special tokens, a
// k-quant type on rows its block does not divide) overflows a buffer, aborts
// the process or takes gigabytes. So a file is accepted only when its header
// lies within what released models carry (and what the generated test models
// use), and every tensor record has the name, type and shape that header
// implies, each exactly once, and the weights end where the file ends. The
// weights themselves are not read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>

#include "core/result.h"

namespace murenta {

// Any thread. `in` is seekable and holds `size` bytes from its start. The
// failure text says what is wrong with the file.
Result<void> check_model_stream(std::istream& in, uint64_t size);

// Any thread; reads the file's layout (a few kilobytes of records and seeks).
Result<void> check_model_file(const std::filesystem::path& path);

}  // namespace murenta
