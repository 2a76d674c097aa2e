// The embedded icons and the icon files of the packaging step.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/icons.h"

namespace murenta {
namespace {

// The macro comes from the build, so the tests read the icon files at the path that was compiled
// in.
const std::filesystem::path kIconsDir = MURENTA_ICONS_DIR;

// A file that cannot be opened gives an empty vector and no error, so callers check the size
// before they index into the bytes.
std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Big-endian, as PNG and ICNS store numbers: 00 00 00 20 gives 32. Each byte is widened to 32 bits
// unsigned first, so shifting by 24 cannot overflow an int.
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// Little-endian, as ICO stores numbers: 28 00 00 00 gives 40.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // straight alpha, rows top to bottom
};

// Decodes with the desktop's own image library, as the tray back end does.
Image decode(const std::vector<unsigned char>& png) {
    // The loader owns the pixbuf it hands out, so the pixels have to be copied into the Image
    // before the loader is released at the end of the function.
    std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
    Image image;
    if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        // A loader must be closed before its last reference goes, also when the write has failed.
        // The caller then gets an image of width 0.
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        return image;
    }
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // A picture without an alpha channel counts as a failed decode, since the pixel checks need
    // four bytes for each pixel.
    if (!p || gdk_pixbuf_get_n_channels(p) != 4) return image;
    image.width = gdk_pixbuf_get_width(p);
    image.height = gdk_pixbuf_get_height(p);
    const guint8* pixels = gdk_pixbuf_read_pixels(p);
    for (int y = 0; y < image.height; ++y) {
        // Rows may be padded, so the start of each one comes from the row stride. Copying width *
        // 4 bytes drops the padding.
        const guint8* row = pixels + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(p);
        image.rgba.insert(image.rgba.end(), row, row + static_cast<std::size_t>(image.width) * 4);
    }
    return image;
}

// The picture's properties at any size: soft edges, no pixel fully opaque,
// a transparent ground, and both ring colours present.
void expect_artwork(const std::vector<unsigned char>& rgba, const std::string& what) {
    int opaque = 0, partial = 0, clear = 0, teal = 0, amber = 0;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const int r = rgba[i], g = rgba[i + 1], b = rgba[i + 2], a = rgba[i + 3];
        if (a == 255) ++opaque;
        if (a == 0) ++clear;
        if (a > 0 && a < 200) ++partial;
        // Colours are told apart by differences between channels, so shades may vary. For example,
        // (20, 180, 170) is teal, as 180 and 170 both exceed 80; (240, 170, 40) is amber, as 240
        // exceeds 160 and 170 exceeds 100.
        if (a >= 128 && g > r + 60 && b > r + 60) ++teal;
        if (a >= 128 && r > b + 120 && g > b + 60) ++amber;
    }
    // The limits grow with the picture. At 16x16 there are 256 pixels, so more than 64 must be
    // clear and more than 5 each teal and amber.
    const auto pixels = static_cast<int>(rgba.size() / 4);
    EXPECT_EQ(opaque, 0) << what;
    EXPECT_GT(clear, pixels / 4) << what << ": the ground is transparent";
    EXPECT_GT(partial, 0) << what << ": the edges are soft";
    EXPECT_GT(teal, pixels / 50) << what;
    EXPECT_GT(amber, pixels / 50) << what;
}

TEST(DefaultWindowIcon, IsTheDecoded16x16IconTopRowFirst) {
    const auto icon = default_window_icon_rgba();
    // 16 * 16 pixels of 4 bytes make 1024.
    ASSERT_EQ(icon.size(), 1024u);
    ASSERT_EQ(icon.size(), kDefaultWindowIconBytes);
    const Image reference = decode(read_bytes(kIconsDir / "16x16.png"));
    ASSERT_EQ(reference.width, 16);
    ASSERT_EQ(reference.height, 16);
    EXPECT_EQ(std::vector<unsigned char>(icon.begin(), icon.end()), reference.rgba);
    expect_artwork(reference.rgba, "16x16");
}

TEST(DefaultWindowIcon, IsNotUpsideDown) {
    // The teal ring passes over the amber one at the upper crossing, so the
    // upper half holds more teal at the crossing column than the lower half.
    const auto icon = default_window_icon_rgba();
    // Adds up the alpha of the teal pixels in the two middle columns, 7 and 8, for rows y0 up to
    // but not including y1. Soft pixels thus weigh less than strong ones.
    auto teal_weight = [&](int y0, int y1) {
        long sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 7; x <= 8; ++x) {
                const auto* p = &icon[static_cast<std::size_t>(y * 16 + x) * 4];
                if (p[1] > p[0] + 60 && p[2] > p[0] + 60) sum += p[3];
            }
        return sum;
    };
    EXPECT_GT(teal_weight(0, 8), teal_weight(8, 16));
}

TEST(TrayIcon, IsThe32x32RgbaPngFromIcons) {
    const auto png = tray_icon_png();
    const std::vector<unsigned char> bytes(png.begin(), png.end());
    EXPECT_EQ(bytes, read_bytes(kIconsDir / "32x32.png"));
    // The signature takes 8 bytes and the IHDR chunk 25, so a file longer than 33 bytes has all
    // the positions read below.
    ASSERT_GT(bytes.size(), 33u);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), bytes.begin()));
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
    EXPECT_EQ(be32(&bytes[16]), 32u);  // width
    EXPECT_EQ(be32(&bytes[20]), 32u);  // height
    EXPECT_EQ(bytes[24], 8);           // bits per sample
    EXPECT_EQ(bytes[25], 6);           // colour type: RGBA
    const Image image = decode(bytes);
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    expect_artwork(image.rgba, "32x32");
}

TEST(BundleIcons, PngSizes) {
    const struct {
        const char* file;
        int size;
    } cases[] = {{"16x16.png", 16}, {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (const auto& c : cases) {
        const auto bytes = read_bytes(kIconsDir / c.file);
        ASSERT_GT(bytes.size(), 26u) << c.file;
        EXPECT_EQ(bytes[25], 6) << c.file << ": 8-bit RGBA";
        EXPECT_EQ(bytes[24], 8) << c.file;
        const Image image = decode(bytes);
        EXPECT_EQ(image.width, c.size) << c.file;
        EXPECT_EQ(image.height, c.size) << c.file;
        expect_artwork(image.rgba, c.file);
    }
}

TEST(BundleIcons, IcoHolds16_32_128AsBitmapsAnd256AsPng) {
    const auto ico = read_bytes(kIconsDir / "icon.ico");
    // A 6-byte header and four directory entries of 16 bytes come before the images, 70 bytes in
    // all.
    ASSERT_GE(ico.size(), 6u + 4 * 16);
    EXPECT_EQ(le16(&ico[0]), 0);
    EXPECT_EQ(le16(&ico[2]), 1);  // icon, not cursor
    ASSERT_EQ(le16(&ico[4]), 4);
    const int sizes[] = {16, 32, 128, 256};
    for (int i = 0; i < 4; ++i) {
        const unsigned char* entry = &ico[6 + 16 * i];
        // One byte cannot hold 256, so the format writes that width as 0.
        const int size = entry[0] == 0 ? 256 : entry[0];
        EXPECT_EQ(size, sizes[i]);
        EXPECT_EQ(le16(entry + 6), 32) << "bits per pixel";
        const std::uint32_t length = le32(entry + 8);
        const std::uint32_t offset = le32(entry + 12);
        // Added in 64 bits, because a 32-bit sum of a bad offset and length could wrap round and
        // pass the check.
        ASSERT_LE(std::uint64_t{offset} + length, ico.size());
        const unsigned char* image = &ico[offset];
        if (size == 256) {
            EXPECT_EQ(image[0], 0x89);
            EXPECT_EQ(std::string(image + 1, image + 4), "PNG");
        } else {
            EXPECT_EQ(le32(image), 40u) << "BITMAPINFOHEADER";
            EXPECT_EQ(le32(image + 4), static_cast<std::uint32_t>(size));
            // A bitmap inside an ICO states twice its height, as the transparency mask follows the
            // colour rows: 32 for the 16-pixel icon.
            EXPECT_EQ(le32(image + 8), static_cast<std::uint32_t>(size * 2));
            EXPECT_EQ(le16(image + 14), 32);
        }
    }
}

TEST(BundleIcons, IcnsIsWellFormed) {
    const auto icns = read_bytes(kIconsDir / "icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    // The length in the header counts the whole file, its own 8 bytes included.
    EXPECT_EQ(be32(&icns[4]), icns.size());
    std::vector<std::string> kinds;
    for (std::size_t at = 8; at + 8 <= icns.size();) {
        const std::uint32_t length = be32(&icns[at + 4]);
        // An entry's length includes its 8-byte header. A smaller value would make the data range
        // below run backwards, and 0 would keep the loop at the same place.
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + length, icns.size());
        kinds.emplace_back(icns.begin() + at, icns.begin() + at + 4);
        const std::vector<unsigned char> png(icns.begin() + at + 8, icns.begin() + at + length);
        EXPECT_GT(decode(png).width, 0) << kinds.back();
        at += length;
    }
    // The order of the entries counts too, not just their presence.
    EXPECT_EQ(kinds, (std::vector<std::string>{"icp4", "icp5", "ic07", "ic08"}));
}

}  // namespace
}  // namespace murenta
