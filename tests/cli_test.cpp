// The command line as users meet it: help text, argument walk, exit statuses.
#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

const std::string helptext =
    "kolvik - remap an image to a palette, or paint its palette ramps\r\n"
    "Writes an indexed PNG whenever the result allows it.\r\n"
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
    const std::vector<std::vector<std::string>> cases = {
        {}, {"in.png"}, {"-t", "-c", "-g"}, {"-v"}, {"in.png", "-m"}, {"in.png", "out.png", "-p"},
        {"-x", "-", "--", "in.png"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.out, helptext);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
