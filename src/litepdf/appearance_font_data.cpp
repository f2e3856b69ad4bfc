// The TrueType file of the signature typeface, taken into the library's read-only data when it
// is built (ZUZUDID_APPEARANCE_FONT_FILE names it; see CMakeLists.txt).
#include "litepdf/appearance_font.h"

#ifndef ZUZUDID_APPEARANCE_FONT_FILE
#error "ZUZUDID_APPEARANCE_FONT_FILE must name the TrueType file to build in"
#endif

// One assembler line per string.
// clang-format off
__asm__(".pushsection .rodata.zuzudid_appearance_font,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl zuzudid_appearance_font_begin\n"
        ".hidden zuzudid_appearance_font_begin\n"
        "zuzudid_appearance_font_begin:\n"
        ".incbin \"" ZUZUDID_APPEARANCE_FONT_FILE "\"\n"
        ".globl zuzudid_appearance_font_end\n"
        ".hidden zuzudid_appearance_font_end\n"
        "zuzudid_appearance_font_end:\n"
        ".popsection\n");
// clang-format on

extern "C" __attribute__((visibility("hidden"))) const char zuzudid_appearance_font_begin[];
extern "C" __attribute__((visibility("hidden"))) const char zuzudid_appearance_font_end[];

namespace zuzudid::litepdf {

std::string_view builtInFontData() {
  return std::string_view(zuzudid_appearance_font_begin,
                          static_cast<std::size_t>(zuzudid_appearance_font_end - zuzudid_appearance_font_begin));
}

}  // namespace zuzudid::litepdf
