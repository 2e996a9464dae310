// The chunk list of the current frame, as a vector the tests can index.
#pragma once

#include <vector>

#include "jdatadst.h"

namespace fp_test {

inline std::vector<const JpegChunk *> chunks_of_list()
{
    std::vector<const JpegChunk *> v;
    for (const JpegChunk *c = jpeg_buf_head; c; c = c->next)
        v.push_back(c);
    return v;
}

}  // namespace fp_test
