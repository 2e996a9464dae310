// The pixel formats that the kernel's V4L2 interface defines, for refusing a
// capture format that the conversion would read as something it is not.
#include "pixel_format.h"

#include <algorithm>
#include <linux/videodev2.h>

namespace {

// Every code that linux/videodev2.h (Linux 6.1) defines except
// V4L2_PIX_FMT_YUV420: packed and semi-planar YUV, the other planar orders
// and subsamplings, RGB, Bayer, depth, compressed and vendor layouts.
constexpr uint32_t other_layouts[] = {V4L2_PIX_FMT_RGB332,       V4L2_PIX_FMT_RGB444,
                                      V4L2_PIX_FMT_ARGB444,      V4L2_PIX_FMT_XRGB444,
                                      V4L2_PIX_FMT_RGBA444,      V4L2_PIX_FMT_RGBX444,
                                      V4L2_PIX_FMT_ABGR444,      V4L2_PIX_FMT_XBGR444,
                                      V4L2_PIX_FMT_BGRA444,      V4L2_PIX_FMT_BGRX444,
                                      V4L2_PIX_FMT_RGB555,       V4L2_PIX_FMT_ARGB555,
                                      V4L2_PIX_FMT_XRGB555,      V4L2_PIX_FMT_RGBA555,
                                      V4L2_PIX_FMT_RGBX555,      V4L2_PIX_FMT_ABGR555,
                                      V4L2_PIX_FMT_XBGR555,      V4L2_PIX_FMT_BGRA555,
                                      V4L2_PIX_FMT_BGRX555,      V4L2_PIX_FMT_RGB565,
                                      V4L2_PIX_FMT_RGB555X,      V4L2_PIX_FMT_ARGB555X,
                                      V4L2_PIX_FMT_XRGB555X,     V4L2_PIX_FMT_RGB565X,
                                      V4L2_PIX_FMT_BGR666,       V4L2_PIX_FMT_BGR24,
                                      V4L2_PIX_FMT_RGB24,        V4L2_PIX_FMT_BGR32,
                                      V4L2_PIX_FMT_ABGR32,       V4L2_PIX_FMT_XBGR32,
                                      V4L2_PIX_FMT_BGRA32,       V4L2_PIX_FMT_BGRX32,
                                      V4L2_PIX_FMT_RGB32,        V4L2_PIX_FMT_RGBA32,
                                      V4L2_PIX_FMT_RGBX32,       V4L2_PIX_FMT_ARGB32,
                                      V4L2_PIX_FMT_XRGB32,       V4L2_PIX_FMT_GREY,
                                      V4L2_PIX_FMT_Y4,           V4L2_PIX_FMT_Y6,
                                      V4L2_PIX_FMT_Y10,          V4L2_PIX_FMT_Y12,
                                      V4L2_PIX_FMT_Y14,          V4L2_PIX_FMT_Y16,
                                      V4L2_PIX_FMT_Y16_BE,       V4L2_PIX_FMT_Y10BPACK,
                                      V4L2_PIX_FMT_Y10P,         V4L2_PIX_FMT_IPU3_Y10,
                                      V4L2_PIX_FMT_PAL8,         V4L2_PIX_FMT_UV8,
                                      V4L2_PIX_FMT_YUYV,         V4L2_PIX_FMT_YYUV,
                                      V4L2_PIX_FMT_YVYU,         V4L2_PIX_FMT_UYVY,
                                      V4L2_PIX_FMT_VYUY,         V4L2_PIX_FMT_Y41P,
                                      V4L2_PIX_FMT_YUV444,       V4L2_PIX_FMT_YUV555,
                                      V4L2_PIX_FMT_YUV565,       V4L2_PIX_FMT_YUV24,
                                      V4L2_PIX_FMT_YUV32,        V4L2_PIX_FMT_AYUV32,
                                      V4L2_PIX_FMT_XYUV32,       V4L2_PIX_FMT_VUYA32,
                                      V4L2_PIX_FMT_VUYX32,       V4L2_PIX_FMT_YUVA32,
                                      V4L2_PIX_FMT_YUVX32,       V4L2_PIX_FMT_M420,
                                      V4L2_PIX_FMT_NV12,         V4L2_PIX_FMT_NV21,
                                      V4L2_PIX_FMT_NV16,         V4L2_PIX_FMT_NV61,
                                      V4L2_PIX_FMT_NV24,         V4L2_PIX_FMT_NV42,
                                      V4L2_PIX_FMT_P010,         V4L2_PIX_FMT_NV12M,
                                      V4L2_PIX_FMT_NV21M,        V4L2_PIX_FMT_NV16M,
                                      V4L2_PIX_FMT_NV61M,        V4L2_PIX_FMT_YUV410,
                                      V4L2_PIX_FMT_YVU410,       V4L2_PIX_FMT_YUV411P,
                                      V4L2_PIX_FMT_YVU420,       V4L2_PIX_FMT_YUV422P,
                                      V4L2_PIX_FMT_YUV420M,      V4L2_PIX_FMT_YVU420M,
                                      V4L2_PIX_FMT_YUV422M,      V4L2_PIX_FMT_YVU422M,
                                      V4L2_PIX_FMT_YUV444M,      V4L2_PIX_FMT_YVU444M,
                                      V4L2_PIX_FMT_NV12_4L4,     V4L2_PIX_FMT_NV12_16L16,
                                      V4L2_PIX_FMT_NV12_32L32,   V4L2_PIX_FMT_P010_4L4,
                                      V4L2_PIX_FMT_NV12MT,       V4L2_PIX_FMT_NV12MT_16X16,
                                      V4L2_PIX_FMT_NV12M_8L128,  V4L2_PIX_FMT_NV12M_10BE_8L128,
                                      V4L2_PIX_FMT_SBGGR8,       V4L2_PIX_FMT_SGBRG8,
                                      V4L2_PIX_FMT_SGRBG8,       V4L2_PIX_FMT_SRGGB8,
                                      V4L2_PIX_FMT_SBGGR10,      V4L2_PIX_FMT_SGBRG10,
                                      V4L2_PIX_FMT_SGRBG10,      V4L2_PIX_FMT_SRGGB10,
                                      V4L2_PIX_FMT_SBGGR10P,     V4L2_PIX_FMT_SGBRG10P,
                                      V4L2_PIX_FMT_SGRBG10P,     V4L2_PIX_FMT_SRGGB10P,
                                      V4L2_PIX_FMT_SBGGR10ALAW8, V4L2_PIX_FMT_SGBRG10ALAW8,
                                      V4L2_PIX_FMT_SGRBG10ALAW8, V4L2_PIX_FMT_SRGGB10ALAW8,
                                      V4L2_PIX_FMT_SBGGR10DPCM8, V4L2_PIX_FMT_SGBRG10DPCM8,
                                      V4L2_PIX_FMT_SGRBG10DPCM8, V4L2_PIX_FMT_SRGGB10DPCM8,
                                      V4L2_PIX_FMT_SBGGR12,      V4L2_PIX_FMT_SGBRG12,
                                      V4L2_PIX_FMT_SGRBG12,      V4L2_PIX_FMT_SRGGB12,
                                      V4L2_PIX_FMT_SBGGR12P,     V4L2_PIX_FMT_SGBRG12P,
                                      V4L2_PIX_FMT_SGRBG12P,     V4L2_PIX_FMT_SRGGB12P,
                                      V4L2_PIX_FMT_SBGGR14,      V4L2_PIX_FMT_SGBRG14,
                                      V4L2_PIX_FMT_SGRBG14,      V4L2_PIX_FMT_SRGGB14,
                                      V4L2_PIX_FMT_SBGGR14P,     V4L2_PIX_FMT_SGBRG14P,
                                      V4L2_PIX_FMT_SGRBG14P,     V4L2_PIX_FMT_SRGGB14P,
                                      V4L2_PIX_FMT_SBGGR16,      V4L2_PIX_FMT_SGBRG16,
                                      V4L2_PIX_FMT_SGRBG16,      V4L2_PIX_FMT_SRGGB16,
                                      V4L2_PIX_FMT_HSV24,        V4L2_PIX_FMT_HSV32,
                                      V4L2_PIX_FMT_MJPEG,        V4L2_PIX_FMT_JPEG,
                                      V4L2_PIX_FMT_DV,           V4L2_PIX_FMT_MPEG,
                                      V4L2_PIX_FMT_H264,         V4L2_PIX_FMT_H264_NO_SC,
                                      V4L2_PIX_FMT_H264_MVC,     V4L2_PIX_FMT_H263,
                                      V4L2_PIX_FMT_MPEG1,        V4L2_PIX_FMT_MPEG2,
                                      V4L2_PIX_FMT_MPEG2_SLICE,  V4L2_PIX_FMT_MPEG4,
                                      V4L2_PIX_FMT_XVID,         V4L2_PIX_FMT_VC1_ANNEX_G,
                                      V4L2_PIX_FMT_VC1_ANNEX_L,  V4L2_PIX_FMT_VP8,
                                      V4L2_PIX_FMT_VP8_FRAME,    V4L2_PIX_FMT_VP9,
                                      V4L2_PIX_FMT_VP9_FRAME,    V4L2_PIX_FMT_HEVC,
                                      V4L2_PIX_FMT_FWHT,         V4L2_PIX_FMT_FWHT_STATELESS,
                                      V4L2_PIX_FMT_H264_SLICE,   V4L2_PIX_FMT_HEVC_SLICE,
                                      V4L2_PIX_FMT_CPIA1,        V4L2_PIX_FMT_WNVA,
                                      V4L2_PIX_FMT_SN9C10X,      V4L2_PIX_FMT_SN9C20X_I420,
                                      V4L2_PIX_FMT_PWC1,         V4L2_PIX_FMT_PWC2,
                                      V4L2_PIX_FMT_ET61X251,     V4L2_PIX_FMT_SPCA501,
                                      V4L2_PIX_FMT_SPCA505,      V4L2_PIX_FMT_SPCA508,
                                      V4L2_PIX_FMT_SPCA561,      V4L2_PIX_FMT_PAC207,
                                      V4L2_PIX_FMT_MR97310A,     V4L2_PIX_FMT_JL2005BCD,
                                      V4L2_PIX_FMT_SN9C2028,     V4L2_PIX_FMT_SQ905C,
                                      V4L2_PIX_FMT_PJPG,         V4L2_PIX_FMT_OV511,
                                      V4L2_PIX_FMT_OV518,        V4L2_PIX_FMT_STV0680,
                                      V4L2_PIX_FMT_TM6000,       V4L2_PIX_FMT_CIT_YYVYUY,
                                      V4L2_PIX_FMT_KONICA420,    V4L2_PIX_FMT_JPGL,
                                      V4L2_PIX_FMT_SE401,        V4L2_PIX_FMT_S5C_UYVY_JPG,
                                      V4L2_PIX_FMT_Y8I,          V4L2_PIX_FMT_Y12I,
                                      V4L2_PIX_FMT_Z16,          V4L2_PIX_FMT_MT21C,
                                      V4L2_PIX_FMT_MM21,         V4L2_PIX_FMT_INZI,
                                      V4L2_PIX_FMT_CNF4,         V4L2_PIX_FMT_HI240,
                                      V4L2_PIX_FMT_QC08C,        V4L2_PIX_FMT_QC10C,
                                      V4L2_PIX_FMT_IPU3_SBGGR10, V4L2_PIX_FMT_IPU3_SGBRG10,
                                      V4L2_PIX_FMT_IPU3_SGRBG10, V4L2_PIX_FMT_IPU3_SRGGB10};

// Evaluated by the compiler, which C++20's constexpr std::find over a constexpr array allows. The
// table is a deny list, so putting the planar code itself in it would make
// pixel_format_is_planar_420 refuse the one layout the conversion reads; with this check such an
// edit stops the build instead.
static_assert(std::find(std::begin(other_layouts), std::end(other_layouts), V4L2_PIX_FMT_YUV420) ==
              std::end(other_layouts));
// Pins the byte order of a code: the first character sits in the lowest byte. Read from the low
// end, 0x59, 0x55, 0x31, 0x32 are 'Y', 'U', '1', '2', and pixel_format_text depends on that order
// when it shifts the characters out from bit 0 upwards.
static_assert(V4L2_PIX_FMT_YUV420 == 0x32315559, "\"YU12\"");

// V4L2 marks a big-endian variant by setting bit 31 of the code, which is free because the fourth
// character is 7-bit ASCII. The literal is unsigned so that the shift into the top bit stays
// within the type.
constexpr uint32_t big_endian_flag = 1u << 31;

}  // namespace

// Works by exclusion: a true result means that the code is absent from other_layouts, not that it
// was recognised as planar. A format added to the V4L2 interface later therefore passes until its
// code is added to the table. The answer rests on the code alone; frame size and buffer length
// play no part in it.
bool pixel_format_is_planar_420(uint32_t fourcc)
{
    // A linear search that compares all 32 bits, so V4L2_PIX_FMT_Y16 and V4L2_PIX_FMT_Y16_BE,
    // which differ in bit 31, need an entry each. V4L2_PIX_FMT_NV12 is found and gives false;
    // V4L2_PIX_FMT_YUV420 and 0 run to the end and give true. V4L2_PIX_FMT_YVU420 has the same
    // size and subsampling but is listed because its Cr plane comes first: make_yuvp_from takes
    // the plane after the luma as Cb, so the two colour differences would be swapped.
    return std::find(std::begin(other_layouts), std::end(other_layouts), fourcc) == std::end(other_layouts);
}

// Builds the text in an array returned by value, so there is no buffer to free or share between
// calls. The longest result is four characters and three of suffix, 7 of the 8 bytes, which leaves
// a terminating zero and lets data() be used as a C string.
std::array<char, 8> pixel_format_text(uint32_t fourcc)
{
    // The braces zero all eight bytes, and nothing below writes a terminator. Without them the
    // text would run on into indeterminate bytes after the fourth character, or after the suffix.
    std::array<char, 8> text{};
    for (int i = 0; i < 4; ++i) {
        // The last character shares its byte with the big-endian flag, so bit 31 is masked off
        // there. V4L2_PIX_FMT_Y16_BE is 0xa0363159: its top byte 0xa0 becomes 0x20, a space, and
        // the whole text is "Y16 -BE". The other three bytes keep all eight bits, so a value above
        // 0x7f in them still shows up as unprintable.
        const auto c = static_cast<char>((fourcc >> (8 * i)) & (i == 3 ? 0x7f : 0xff));
        // Holds whether char is signed, as on x86, or unsigned, as on ARM: byte 0xff is -1 in the
        // first case and fails the lower bound, 255 in the second and fails the upper one. A space
        // is kept, since shorter names are padded with it; 0x7f, the delete character, is
        // replaced.
        text[static_cast<size_t>(i)] = c >= 0x20 && c < 0x7f ? c : '?';
    }
    // Tests the untouched fourcc, as the loop dropped the flag from the character it printed. The
    // count of 3 leaves out the literal's own zero; the suffix fills indices 4 to 6, and index 7
    // stays zero from the initialisation.
    if (fourcc & big_endian_flag)
        std::copy_n("-BE", 3, text.begin() + 4);
    return text;
}
