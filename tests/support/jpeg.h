#pragma once
// The JPEG round trip of the tests and benchmarks: packed frames, libjpeg's
// own memory destination with the stream's settings as the oracle, and a
// decoder back to Y, Cb, Cr.

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace fp_test {

// A packed Y, Cb, Cr frame: smooth gradients plus a little deterministic
// noise, so the compressed size grows with the frame.
inline std::vector<unsigned char> make_frame(int width, int height, unsigned noise)
{
    std::vector<unsigned char> frame(static_cast<size_t>(width) * height * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            unsigned char *p = &frame[(static_cast<size_t>(y) * width + x) * 3];
            seed = seed * 1103515245u + 12345u;
            unsigned jitter = noise ? (seed >> 16) % noise : 0;
            p[0] = static_cast<unsigned char>((x * 255 / (width > 1 ? width - 1 : 1) + jitter) & 0xff);
            p[1] = static_cast<unsigned char>(64 + (y * 127 / (height > 1 ? height - 1 : 1)));
            p[2] = static_cast<unsigned char>(192 - (x + y) % 64);
        }
    }
    return frame;
}

// Compresses frame, packed Y, Cb, Cr, with the camera stream's settings into
// the destination already installed on cinfo, and destroys the compressor.
inline void compress_with_stream_settings(jpeg_compress_struct &cinfo, const unsigned char *frame, int width,
                                          int height)
{
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char *>(frame + static_cast<size_t>(cinfo.next_scanline) * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
}

// The same frame through libjpeg's own memory destination, with the settings
// the camera stream uses: the oracle for the chunk list.
inline std::vector<unsigned char> encode_with_mem_dest(const std::vector<unsigned char> &frame, int width, int height)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    compress_with_stream_settings(cinfo, frame.data(), width, height);
    std::vector<unsigned char> result(out, out + out_size);
    free(out);
    return result;
}

// The benchmarks' floor: a fresh compressor per frame, the stream's settings,
// into `out` without an allocation. The JPEG's size, or 0 when out was too
// small for it (the library had to allocate).
inline size_t compress_into(const unsigned char *frame, int width, int height, std::vector<unsigned char> &out)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = out.data();
    unsigned long mem_size = out.size();
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    compress_with_stream_settings(cinfo, frame, width, height);
    if (mem != out.data()) {
        free(mem);
        return 0;
    }
    return mem_size;
}

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> ycbcr;
};

// Decodes back to Y, Cb, Cr, for comparison with the frame that went in.
inline Decoded decode(const unsigned char *jpeg, size_t size)
{
    jpeg_decompress_struct dinfo;
    jpeg_error_mgr jerr;
    dinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&dinfo);
    jpeg_mem_src(&dinfo, jpeg, static_cast<unsigned long>(size));
    jpeg_read_header(&dinfo, TRUE);
    dinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&dinfo);
    Decoded d;
    d.width = static_cast<int>(dinfo.output_width);
    d.height = static_cast<int>(dinfo.output_height);
    d.ycbcr.resize(static_cast<size_t>(d.width) * d.height * 3);
    while (dinfo.output_scanline < dinfo.output_height) {
        JSAMPROW row = &d.ycbcr[static_cast<size_t>(dinfo.output_scanline) * d.width * 3];
        jpeg_read_scanlines(&dinfo, &row, 1);
    }
    jpeg_finish_decompress(&dinfo);
    jpeg_destroy_decompress(&dinfo);
    return d;
}

inline Decoded decode(const std::vector<unsigned char> &jpeg)
{
    return decode(jpeg.data(), jpeg.size());
}

inline Decoded decode(std::string_view jpeg)
{
    return decode(reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
}

// Mean absolute difference per sample.
inline double mean_abs_diff(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

}  // namespace fp_test
