// The command line as users meet it: help text, argument walk, exit statuses.
#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

// Compared with stdout as a whole, so each \r\n and blank line counts, and a change to the
// program's help has to be made here as well.
const std::string helptext =
    "kolvik - remap an image to a palette, or paint its palette ramps\r\n"
    "Further options (-v, -d, -b and more) are in man kolvik.\r\n"
    "\r\n"
    "./kolvik [-m <num>] [-p <palfile>] [-c] [-t] [-g] <input image> <output png>\r\n\r\n"
    " -m <num>       set the maximum number of colours\r\n"
    " -p <palfile>   load palette (aco, ase, jasc-pal, gpl, paint.net, any image)\r\n"
    " -c             use CIE76 method instead of sRGB distance\r\n"
    " -t             make the output a truecolor image\r\n"
    " -g             generate palette ramps\r\n"
    " <input image>  input image (png, jpg, gif, tga, bmp, pnm, psd)\r\n"
    " <output png>   output image, always png (truecolor or indexed if possible)\r\n\r\n";

TEST(cli, help_text_for_incomplete_command_lines)
{
    // Each list names fewer than two paths or, like the one ending in "-p", stops at an option
    // that still needs its value. In the last list "-" and "--" start with a dash and so do not
    // count as paths, which leaves one.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"in.png"}, {"-t", "-c", "-g"}, {"-v"}, {"in.png", "-m"}, {"in.png", "out.png", "-p"},
        {"-x", "-", "--", "in.png"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.out, helptext);
        EXPECT_EQ(r.err, "");
        // Asking for too little is not an error here: the help goes to stdout and the status is 0,
        // unlike the 2 of an unreadable input.
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace

namespace {

struct walk : testing::Test {
    kt::tempdir d;
    void SetUp() override
    {
        kt::bytevec img(3 * 4);
        kt::px(img, 3, 0, 0, 10, 20, 30);
        kt::px(img, 3, 1, 0, 200, 100, 0);
        // Same colour as the first pixel but with alpha 0, so the rgba comparisons below also
        // notice lost transparency.
        kt::px(img, 3, 2, 0, 10, 20, 30, 0);
        kt::writepngfile(d / "in.png", 3, 1, img);
    }
    kt::pnginfo out(const std::string& name = "out.png") { return kt::readpng(d / name); }
};

TEST_F(walk, values_are_taken_unconditionally)
{
    // "-t" is the value of -m here, never an option: the output stays indexed.
    kt::runresult r = kt::runkolvik({"-m", "-t", "-p", "-g", d / "in.png", d / "out.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // PNG colour type 3 is indexed; 6 is truecolour with alpha.
    EXPECT_EQ(out().colourtype, 3);
    EXPECT_EQ(out().rgba, kt::readpng(d / "in.png").rgba);  // "-g" named a missing palette: nothing remapped
}

TEST_F(walk, first_path_in_last_path_out_options_anywhere)
{
    // Of the three paths only the first and last are used. The palette given to -p does not exist,
    // so nothing is remapped and the pixels can be compared with the input's.
    kt::runresult r = kt::runkolvik({d / "in.png", d / "mid.png", "-p", d / "none", d / "out.png", "-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(kt::exists(d / "mid.png"));
    EXPECT_EQ(out().colourtype, 6);
    EXPECT_EQ(out().rgba, kt::readpng(d / "in.png").rgba);
}

TEST_F(walk, only_the_second_letter_counts)
{
    // "-verbose" acts as -v, "-c1" as -c and "-tiny" as -t. The third row holds unknown and
    // upper-case letters, which must change nothing: no "convpal" line, and still type 3.
    struct tcase { std::vector<std::string> opts; std::string stdoutstart; int type; } cases[] = {
        {{"-verbose"}, "convpal: converting using sRGB distance\r\n", 3},
        {{"-v", "-c1"}, "convpal: converting using CIE76 distance\r\n", 3},
        {{"-h", "-x", "--", "-", "-P", "-T", "-V"}, "\rConverting   0%", 3},
        {{"-tiny"}, "\rConverting   0%", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.opts));
        std::vector<std::string> args = c.opts;
        args.push_back(d / "in.png");
        args.push_back(d / "out.png");
        kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.status, 0);
        // substr stops at the end of a shorter output, so too little text fails the comparison
        // instead of throwing.
        EXPECT_EQ(r.out.substr(0, c.stdoutstart.size()), c.stdoutstart);
        EXPECT_EQ(out().colourtype, c.type);
    }
}

TEST_F(walk, missing_input_leaves_no_output)
{
    kt::runresult r = kt::runkolvik({d / "nope.png", d / "out.png"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to load " + (d / "nope.png") + "\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(kt::exists(d / "out.png"));
}

}  // namespace
