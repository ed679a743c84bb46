// The PNG writer as users see its files: colour type, chunk layout, palette
// order, and what happens to an existing file when a write fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "output/output.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

// n distinct opaque colours, then repeats, in a w x h image.
bytevec distinct(int w, int h, int n)
{
    bytevec img(static_cast<std::size_t>(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        int k = i % n;
        kt::px(img, w, i % w, i / w, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 77, 255);
    }
    return img;
}

// Writes in.png and runs kolvik with an empty palette, so nothing is remapped.
kt::runresult run(const kt::tempdir& d, int w, int h, const bytevec& rgba, std::vector<std::string> extra = {})
{
    kt::writepngfile(d / "in.png", w, h, rgba);
    std::vector<std::string> args = {"-p", d / "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(d / "in.png");
    args.push_back(d / "out.png");
    return kt::runkolvik(args);
}

std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> v;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != "..")) v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(writer, indexed_up_to_256_colours_rgba_beyond)
{
    struct tcase { int colours; bool t; int type; } cases[] = {
        {1, false, 3}, {2, false, 3}, {256, false, 3}, {257, false, 6}, {1, true, 6}, {256, true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, -t " << c.t);
        kt::tempdir d;
        const int w = 40, h = 20;
        bytevec img = distinct(w, h, c.colours);
        kt::runresult r = run(d, w, h, img, c.t ? std::vector<std::string>{"-t"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        kt::pnginfo png = kt::readpng(d / "out.png");
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.colourtype, c.type);
        EXPECT_EQ(png.depth, 8);
        EXPECT_EQ(png.rgba, img);
        std::vector<std::string> want = {"IHDR"};
        if (c.type == 3) want.insert(want.end(), {"PLTE", "tRNS"});
        std::vector<std::string> got = png.types();
        got.erase(std::unique(got.begin(), got.end()), got.end());  // one or more IDAT
        want.insert(want.end(), {"IDAT", "IEND"});
        EXPECT_EQ(got, want);
        if (c.type == 3) {
            ASSERT_EQ(png.plte.size(), static_cast<std::size_t>(c.colours) * 3);
            EXPECT_EQ(png.trns, bytevec(static_cast<std::size_t>(c.colours), 255));  // also when all opaque
            for (int k = 0; k < c.colours; ++k) {
                EXPECT_EQ(png.plte[k * 3], k & 255);  // first-met order
                EXPECT_EQ(png.plte[k * 3 + 1], k >> 8);
            }
        }
        // IHDR: compression 0, filter 0, interlace 0.
        EXPECT_EQ(bytevec(png.chunks[0].data.begin() + 10, png.chunks[0].data.end()), bytevec({0, 0, 0}));
    }
}

TEST(writer, every_row_unfiltered_in_both_modes)
{
    // Left to itself, libpng filters RGBA rows adaptively; a gradient makes it
    // pick Sub, Up or Paeth wherever it may.
    const int w = 64, h = 64;
    bytevec grad(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            kt::px(grad, w, x, y, static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4),
                   static_cast<std::uint8_t>(x + y), 255);
    bytevec flat(static_cast<std::size_t>(w) * h * 4);
    for (int i = 0; i < w * h; ++i) kt::px(flat, w, i % w, i / w, 200, 10, 10, 255);
    struct tcase { const char* name; const bytevec* img; std::vector<std::string> args; int type; } cases[] = {
        {"4096 colours, empty palette", &grad, {"-p", "none"}, 6},
        {"one colour, -t", &flat, {"-t"}, 6},
        {"remapped, indexed", &grad, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::tempdir d;
        kt::writepngfile(d / "in.png", w, h, *c.img);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(a == "none" ? d / "none" : a);
        args.push_back(d / "in.png");
        args.push_back(d / "out.png");
        ASSERT_EQ(kt::runkolvik(args).status, 0);
        kt::pnginfo png = kt::readpng(d / "out.png");
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.colourtype, c.type);
        EXPECT_EQ(png.rowfilters(), bytevec(h, 0));
    }
}

TEST(writer, row_filter_reader_sees_a_filtered_row)
{
    // A fixture whose later rows carry filter type Up, so that the check
    // above can fail.
    kt::tempdir d;
    kt::writefile(d / "up.png", kt::pngbytes(5, 3, bytevec(5 * 3 * 4, 0), {}, {}, 2));
    EXPECT_EQ(kt::readpng(d / "up.png").rowfilters(), bytevec({0, 2, 2}));
}

TEST(writer, palette_in_first_met_order_alpha_counts)
{
    kt::tempdir d;
    bytevec img(4 * 4);
    kt::px(img, 4, 0, 0, 0, 0, 255);      // blue
    kt::px(img, 4, 1, 0, 255, 0, 0);      // red
    kt::px(img, 4, 2, 0, 255, 0, 0, 128); // red, half transparent: its own entry
    kt::px(img, 4, 3, 0, 0, 0, 255);      // blue again
    ASSERT_EQ(run(d, 4, 1, img).status, 0);
    kt::pnginfo png = kt::readpng(d / "out.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.plte, bytevec({0, 0, 255, 255, 0, 0, 255, 0, 0}));
    EXPECT_EQ(png.trns, bytevec({255, 255, 128}));
    EXPECT_EQ(png.rgba, img);
    // Rows are written unfiltered: the IDAT stream inflates to filter byte 0 and the indices.
    bytevec z;
    for (auto& c : png.chunks)
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    bool ok = false;
    EXPECT_EQ(kt::zinflate(z, ok), bytevec({0, 0, 1, 2, 0}));
    EXPECT_TRUE(ok);
}

TEST(writer, unwritable_paths_say_unable_to_write)
{
    kt::tempdir d;
    kt::writepngfile(d / "in.png", 1, 1, bytevec{1, 2, 3, 255});
    mkdir((d / "adir").c_str(), 0755);
    for (std::string out : {d / "missing/out.png", d / "adir", std::string("")}) {
        SCOPED_TRACE(out);
        kt::runresult r = kt::runkolvik({"-p", d / "none", d / "in.png", out});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unable to write " + out + "\r\n");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(names(d.path), std::vector<std::string>({"adir", "in.png"}));
}

TEST(writer, failed_write_keeps_the_existing_file)
{
    kt::tempdir d;
    // libpng refuses rows wider than a million pixels, after the output was opened.
    const int w = 1000001;
    kt::writepngfile(d / "in.png", w, 1, bytevec(static_cast<std::size_t>(w) * 4, 9));
    kt::writefile(d / "out.png", std::string("precious"));
    kt::runresult r = kt::runkolvik({"-p", d / "none", d / "in.png", d / "out.png"});
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.err.size(), 0u);
    std::string last = "Unable to write " + (d / "out.png") + "\r\n";
    EXPECT_TRUE(r.err.size() >= last.size() && r.err.substr(r.err.size() - last.size()) == last) << r.err;
    EXPECT_EQ(kt::readfile(d / "out.png"), kt::tobytes("precious"));
    EXPECT_EQ(names(d.path), std::vector<std::string>({"in.png", "out.png"}));  // no temporary left
}

TEST(writer, replaced_file_keeps_mode_and_links_stay_links)
{
    kt::tempdir d;
    kt::writepngfile(d / "in.png", 2, 1, bytevec{1, 2, 3, 255, 4, 5, 6, 255});
    kt::writefile(d / "old.png", std::string("old"));
    chmod((d / "old.png").c_str(), 0640);
    ASSERT_EQ(symlink("old.png", (d / "link.png").c_str()), 0);
    kt::runresult r = kt::runkolvik({"-p", d / "none", d / "in.png", d / "link.png"});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(lstat((d / "link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((d / "old.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(kt::readpng(d / "old.png").ok);

    // A new file gets 0666 less the umask.
    mode_t mask = umask(022);
    umask(mask);
    r = kt::runkolvik({"-p", d / "none", d / "in.png", d / "new.png"});
    ASSERT_EQ(stat((d / "new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// The temporary file is named after its target, cut short where the
// target's name is near the longest allowed: such names are written too.
TEST(writer, longest_names_are_written_and_replaced)
{
    kt::tempdir d;
    kt::writepngfile(d / "in.png", 2, 1, bytevec{1, 2, 3, 255, 4, 5, 6, 255});
    std::string accented = "x";
    while (accented.size() < 251) accented += "\xC3\xA9";
    const std::string targets[] = {std::string(251, 'n') + ".png", accented + ".png"};
    for (const std::string& name : targets) {
        ASSERT_EQ(name.size(), 255u);
        for (bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "replaced" : "new");
            if (existing) kt::writefile(d / name, std::string("old"));
            kt::runresult r = kt::runkolvik({"-p", d / "none", d / "in.png", d / name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(kt::readpng(d / name).ok);
            EXPECT_EQ(names(d.path), (std::vector<std::string>{"in.png", name}));
        }
        unlink((d / name).c_str());
    }
}

TEST(writer, device_output_is_written_in_place)
{
    kt::tempdir d;
    kt::writepngfile(d / "in.png", 1, 1, bytevec{1, 2, 3, 255});
    kt::runresult r = kt::runkolvik({"-p", d / "none", d / "in.png", "/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace

// Large images are scanned for their colours in parts at once: whatever the
// parts, the palette is the whole image's first-met order and every pixel
// keeps its colour, and the 257th colour turns the file to RGBA even when
// no part alone has that many. Bands of the image meet their colours in
// orders of their own, in runs and one by one, with new colours in later bands.
TEST(writer, large_images_keep_first_met_order_across_parts)
{
    struct tcase {
        const char* what;
        int first, later, type;  // colours of the upper half, new ones of the lower half
    } cases[] = {
        {"256 in all", 200, 56, 3},
        {"257 in all", 200, 57, 6},
        {"one colour", 1, 0, 3},
        {"300 in the upper half", 300, 0, 6},
    };
    const int w = 1024, h = 2048, bands = 16;  // parts of 2^19 pixels: up to 4 here
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        bytevec img(static_cast<std::size_t>(w) * h * 4);
        std::uint32_t seed = 12345;
        for (int y = 0; y < h; ++y) {
            const int band = y * bands / h;
            const int pool = band < bands / 2 ? c.first : c.first + c.later;
            for (int x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                // A run of the band's own rotation of the pool, or a stray colour.
                const int k = (x / (1 + band % 4) + band * 37 + (seed >> 28 == 0 ? static_cast<int>(seed >> 8) : 0)) % pool;
                kt::px(img, w, x, y, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 9,
                       static_cast<std::uint8_t>(255 - k % 3));
            }
        }
        std::vector<std::uint32_t> order;
        std::vector<bool> seen(1u << 16);
        for (std::size_t i = 0; i < img.size(); i += 4) {
            const unsigned k = img[i] | img[i + 1] << 8;
            if (!seen[k]) {
                seen[k] = true;
                order.push_back(k);
            }
        }
        kt::tempdir d;
        const std::string out = d / "out.png";
        ASSERT_EQ(kolvik::writepng(img.data(), w, h, out.c_str()), 1);
        kt::pnginfo png = kt::readpng(out);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.colourtype, c.type);
        EXPECT_TRUE(png.rgba == img);
        if (c.type == 3) {
            ASSERT_EQ(png.plte.size(), order.size() * 3);
            for (std::size_t k = 0; k < order.size(); ++k) {
                EXPECT_EQ(png.plte[k * 3] | png.plte[k * 3 + 1] << 8, static_cast<int>(order[k])) << "entry " << k;
                EXPECT_EQ(png.trns[k], 255 - order[k] % 3);
            }
        }
    }
}
