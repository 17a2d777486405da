/*
 * Tests image decoding and the per-window resource table. make_png assembles a minimal PNG with
 * zlib so the decoder is fed known pixels. decode_image and load_image must return tightly packed
 * RGBA with alpha 255 added to RGB input, and refuse bytes that are not an image. The resource
 * tests register shared objects under a window label, with an optional close callback, and check
 * lookup by id and type, a single close, and teardown of one window's resources.
 */
#include "host/plugins/image/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "host/resources.h"
#include "test_app.h"

namespace {

using host::Image;

// Appends one PNG chunk: a 4-byte big-endian length of the data alone, the 4-byte type, the data,
// then a CRC-32 over type and data but not the length. IEND, with empty data, becomes length 0,
// "IEND" and the CRC of those four bytes.
void chunk(std::string& out, const char* type, const std::string& data) {
    auto be32 = [&](uint32_t v) {
        // Shifts of 24, 16, 8 and 0 put the most significant byte first.
        for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
    };
    be32(uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A PNG written here by hand (8-bit, colour type 2 = RGB or 6 = RGBA, filter 0 per row).
std::vector<uint8_t> make_png(uint32_t w, uint32_t h, bool alpha,
                              const std::vector<uint8_t>& pixels) {
    std::string ihdr;
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(char(v >> s));
    // Brace initialisation makes this five bytes: depth 8, the colour type, then compression,
    // filter and interlace method 0. It is not eight copies of one character.
    ihdr += std::string{8, char(alpha ? 6 : 2), 0, 0, 0};
    const size_t bpp = alpha ? 4 : 3;
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        // Each scanline starts with filter type 0, so the row bytes follow unchanged.
        raw.push_back(0);
        // Row y starts at y*w*bpp, so row 1 of the 3x2 RGB image starts at byte 9; pixels must
        // hold w*h*bpp bytes.
        raw.append(reinterpret_cast<const char*>(pixels.data() + y * w * bpp), w * bpp);
    }
    // compressBound gives the worst-case size; compress writes the real length back into len, and
    // the string is trimmed to it.
    uLongf len = compressBound(uLong(raw.size()));
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             uLong(raw.size()));
    z.resize(len);
    // The fixed eight-byte signature every PNG file begins with.
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return {png.begin(), png.end()};
}

TEST(Image, DecodesRgbAndRgbaPngsToTightRgba) {
    // 3x2 RGB: rows of 9 bytes, which gdk-pixbuf pads to 12.
    std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto img = host::decode_image(make_png(3, 2, false, rgb));
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    // The expected output is each RGB triple followed by 255, so the six pixels give 24 bytes.
    std::vector<uint8_t> want;
    for (size_t i = 0; i < rgb.size(); i += 3)
        want.insert(want.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    EXPECT_EQ(img->rgba, want);

    std::vector<uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 128};
    auto a = host::decode_image(make_png(1, 2, true, rgba));
    ASSERT_TRUE(a) << a.error().message;
    // Alpha values 0 and 128 come back with their colour bytes unchanged, so decoding does not
    // premultiply.
    EXPECT_EQ(a->rgba, rgba);
}

TEST(Image, LoadsFromAFileAndRefusesWhatIsNotAnImage) {
    // The process id keeps concurrent runs from sharing the folder.
    auto dir =
        std::filesystem::temp_directory_path() / ("image-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto png = make_png(2, 1, true, {1, 2, 3, 4, 5, 6, 7, 8});
    std::ofstream(dir / "a.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    auto img = host::load_image(dir / "a.png");
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->rgba, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    EXPECT_FALSE(host::load_image(dir / "missing.png"));
    // The signature takes 8 bytes and the IHDR chunk 4+4+13+4 = 25, so byte 40 falls inside the
    // IDAT chunk's type field.
    std::vector<uint8_t> cut(png.begin(), png.begin() + 40);
    for (const auto& bad :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}, cut}) {
        auto r = host::decode_image(bad);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("cannot decode the image"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

TEST(Image, RawPixelsMustFitTheSize) {
    // A 2x3 image needs exactly 24 bytes: 23 and 28 are refused, and a zero size is refused even
    // though 0 bytes fits 0x0.
    EXPECT_TRUE(host::image_from_rgba(std::vector<uint8_t>(2 * 3 * 4), 2, 3));
    EXPECT_FALSE(host::image_from_rgba(std::vector<uint8_t>(2 * 3 * 4 - 1), 2, 3));
    EXPECT_FALSE(host::image_from_rgba(std::vector<uint8_t>(2 * 3 * 4 + 4), 2, 3));
    EXPECT_FALSE(host::image_from_rgba({}, 0, 0));
}

TEST(Resources, IdsFindTheirOwnTypeAndCloseOnce) {
    auto app = host::test::make_test_app();
    int closed = 0;
    // An Image is its RGBA bytes followed by width and height.
    auto img = std::make_shared<Image>(Image{{1, 2, 3, 4}, 1, 1});
    host::ResourceId a = host::add_resource(app, "main", img, [&] { ++closed; });
    // No close callback here; the value need not be an Image.
    host::ResourceId b = host::add_resource(app, "main", std::make_shared<int>(5));
    EXPECT_NE(a, b);
    EXPECT_EQ(host::find_resource<Image>(app, a), img);
    // Lookup checks the stored type as well as the id, so the int under b is not returned as an
    // Image.
    EXPECT_EQ(host::find_resource<Image>(app, b), nullptr);  // another type
    EXPECT_EQ(host::find_resource<Image>(app, 999), nullptr);
    EXPECT_TRUE(host::close_resource(app, a));
    // The second close of the same id finds nothing and returns false; the callback has run
    // exactly once.
    EXPECT_FALSE(host::close_resource(app, a));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(host::find_resource<Image>(app, a), nullptr);
    // Closing a leaves b untouched.
    EXPECT_EQ(*host::find_resource<int>(app, b), 5);
}

TEST(Resources, AWindowThatGoesAwayFreesOnlyItsOwn) {
    auto app = host::test::make_test_app();
    std::vector<std::string> closed;
    auto mine1 =
        host::add_resource(app, "main", std::make_shared<int>(1), [&] { closed.push_back("m1"); });
    auto mine2 =
        host::add_resource(app, "main", std::make_shared<int>(2), [&] { closed.push_back("m2"); });
    auto other =
        host::add_resource(app, "other", std::make_shared<int>(3), [&] { closed.push_back("o"); });
    host::close_window_resources(app, "main");
    // Only the "main" resources close, their callbacks running in the order they were added.
    EXPECT_EQ(closed, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(host::find_resource<int>(app, mine1), nullptr);
    EXPECT_EQ(host::find_resource<int>(app, mine2), nullptr);
    EXPECT_NE(host::find_resource<int>(app, other), nullptr);
}

}  // namespace
