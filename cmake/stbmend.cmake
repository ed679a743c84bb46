# stb_image is compiled from the system's header with the faults below mended.
# Each mend replaces one exact piece of text; where that text is absent (a
# fixed stb), the header is used as it is and the build says so.
find_path(STB_IMAGE_H stb_image.h HINTS ${STB_INCLUDE_DIRS} REQUIRED)
file(READ ${STB_IMAGE_H}/stb_image.h stb_text)

macro(stb_mend why old new)
  string(FIND "${stb_text}" "${old}" stb_at)
  if(stb_at EQUAL -1)
    message(STATUS "stb_image: not mended (text absent): ${why}")
  else()
    string(REPLACE "${old}" "${new}" stb_text "${stb_text}")
  endif()
endmacro()

stb_mend("GIF restore-to-previous reads the frame two back from before the output buffer"
  [==[two_back = out - 2 * stride;]==]
  [==[two_back = out + (layers - 2) * stride;]==])

# Saturating lets the size checks that follow refuse the file.
stb_mend("a PNM header number of ten digits overflows a signed int"
  [==[      value = value*10 + (*c - '0');]==]
  [==[      value = value > 214748363 ? 2147483647 : value*10 + (*c - '0');]==])

stb_mend("JPEG Huffman code counts above 256 write past the size list"
  [==[      for (j=0; j < count[i]; ++j)
         h->size[k++] = (stbi_uc) (i+1);]==]
  [==[      for (j=0; j < count[i]; ++j) {
         if (k >= 256) return stbi__err("bad size list","Corrupt JPEG");
         h->size[k++] = (stbi_uc) (i+1);
      }]==])

# A table that no DHT segment defined must fail to decode, not read what an
# earlier decode left in freshly allocated memory.
stb_mend("a JPEG scan may use a Huffman table that was never defined"
  [==[   stbi__jpeg* j = (stbi__jpeg*) stbi__malloc(sizeof(stbi__jpeg));
   if (!j) return stbi__errpuc("outofmem", "Out of memory");
   STBI_NOTUSED(ri);]==]
  [==[   stbi__jpeg* j = (stbi__jpeg*) stbi__malloc(sizeof(stbi__jpeg));
   if (!j) return stbi__errpuc("outofmem", "Out of memory");
   STBI_NOTUSED(ri);
   memset(j, 0, sizeof(stbi__jpeg));
   { int t; for (t = 0; t < 4; ++t) {
      memset(j->huff_dc[t].fast, 255, sizeof j->huff_dc[t].fast);
      memset(j->huff_ac[t].fast, 255, sizeof j->huff_ac[t].fast);
      j->huff_dc[t].maxcode[17] = j->huff_ac[t].maxcode[17] = 0xffffffff;
   } }]==])

# Corrupt entropy-coded data can use up more bits than were read; the next
# refill then shifted by more than 31. Start the refill from an empty buffer.
stb_mend("a JPEG bit buffer refilled after running below zero bits"
  [==[      j->code_buffer |= b << (24 - j->code_bits);]==]
  [==[      if (j->code_bits < 0) { j->code_buffer = 0; j->code_bits = 0; }
      j->code_buffer |= b << (24 - j->code_bits);]==])

# A BMP whose pixels index past its palette read the uninitialised rest of
# the palette array: the output then changed from run to run.
stb_mend("BMP pixels past the palette read uninitialised memory"
  [==[   unsigned int mr=0,mg=0,mb=0,ma=0, all_a;
   stbi_uc pal[256][4];]==]
  [==[   unsigned int mr=0,mg=0,mb=0,ma=0, all_a;
   stbi_uc pal[256][4] = {{0}};]==])

# A PNG whose indices run past its PLTE read the uninitialised rest of the
# palette array, so its pixels changed from run to run. Entries past it are
# opaque black, as libpng reads them.
stb_mend("PNG pixels past the palette read uninitialised memory"
  [==[            if (pal_len * 3 != c.length) return stbi__err("invalid PLTE","Corrupt PNG");
            for (i=0; i < pal_len; ++i) {]==]
  [==[            if (pal_len * 3 != c.length) return stbi__err("invalid PLTE","Corrupt PNG");
            for (i=0; i < 256; ++i) {
               palette[i*4+0] = palette[i*4+1] = palette[i*4+2] = 0;
               palette[i*4+3] = 255;
            }
            for (i=0; i < pal_len; ++i) {]==])

# A zero-length IDAT would offset and copy through a null pointer, which
# lets the compiler drop the later "no IDAT" check.
stb_mend("an empty PNG IDAT chunk reads through a null pointer"
  [==[            if (!stbi__getn(s, z->idata+ioff,c.length)) return stbi__err("outofdata","Corrupt PNG");]==]
  [==[            if (c.length && !stbi__getn(s, z->idata+ioff,c.length)) return stbi__err("outofdata","Corrupt PNG");]==])
stb_mend("a zero-byte copy to a null pointer"
  [==[   if (s->img_buffer+n <= s->img_buffer_end) {
      memcpy(buffer, s->img_buffer, n);]==]
  [==[   if (s->img_buffer+n <= s->img_buffer_end) {
      if (n) memcpy(buffer, s->img_buffer, n);]==])

# Out-of-range floats cast to a byte are undefined; clamp them instead.
stb_mend("PSD un-premultiplying casts out-of-range floats to bytes"
  [==[               pixel[0] = (unsigned char) (pixel[0]*ra + inv_a);
               pixel[1] = (unsigned char) (pixel[1]*ra + inv_a);
               pixel[2] = (unsigned char) (pixel[2]*ra + inv_a);]==]
  [==[               pixel[0] = stbi__mend_f2u8(pixel[0]*ra + inv_a);
               pixel[1] = stbi__mend_f2u8(pixel[1]*ra + inv_a);
               pixel[2] = stbi__mend_f2u8(pixel[2]*ra + inv_a);]==])
stb_mend("helper for the PSD mend"
  [==[static void *stbi__psd_load(]==]
  [==[static unsigned char stbi__mend_f2u8(float v) { return v >= 255.0f ? 255 : v > 0.0f ? (unsigned char) v : 0; }

static void *stbi__psd_load(]==])

# The code table starts out as a clear code leaves it, so a stream may begin
# with a pixel code; stb set the table up that way and then refused it.
stb_mend("a GIF LZW stream that does not begin with a clear code is refused"
  [==[         } else if (code <= avail) {
            if (first) {
               return stbi__errpuc("no clear code", "Corrupt GIF");
            }
]==]
  [==[         } else if (code <= avail) {
]==])

# A full table (4096 entries) stays as it is until the encoder sends a clear
# code, which it may defer; stb went on adding entries and then gave up.
stb_mend("a GIF whose encoder defers the clear code past a full code table is refused"
  [==[            if (oldcode >= 0) {
               p = &g->codes[avail++];
               if (avail > 8192) {
                  return stbi__errpuc("too many codes", "Corrupt GIF");
               }
]==]
  [==[            if (oldcode >= 0 && avail < 4096) {
               p = &g->codes[avail++];
]==])

# The palette has as many entries as the header's colours-used field says
# (2^bits when it is 0, and always in the OS/2 header, which lacks the
# field), or as many as fit before the pixel data; the pixel data may start
# after a gap. stb sized the palette by the gap instead, so a gap made the
# file "invalid" (and the OS/2 palette came out four colours short), and it
# refused a gap before palette-less pixels. Pixel data that would start
# inside the headers (which end at extra_read + hsz) is refused; stb read
# such a palette file from the wrong place.
stb_mend("BMP pixel data after a gap is refused"
  [==[   if (info.hsz == 12) {
      if (info.bpp < 24)
         psize = (info.offset - info.extra_read - 24) / 3;
   } else {
      if (info.bpp < 16)
         psize = (info.offset - info.extra_read - info.hsz) >> 2;
   }
   if (psize == 0) {
      if (info.offset != s->callback_already_read + (s->img_buffer - s->img_buffer_original)) {
        return stbi__errpuc("bad offset", "Corrupt BMP");
      }
   }]==]
  [==[   if (info.offset < info.extra_read + info.hsz)
      return stbi__errpuc("bad offset", "Corrupt BMP");
   if (info.bpp < 16) {
      unsigned int all = 1u << info.bpp;
      unsigned int used = info.hsz != 12 && info.colours_used && info.colours_used < all ? info.colours_used : all;
      psize = (info.offset - info.extra_read - info.hsz) / (info.hsz == 12 ? 3 : 4);
      if ((unsigned int) psize > used) psize = (int) used;
   }]==])
stb_mend("the BMP colours-used field, for the gap mend"
  [==[      stbi__get32le(s); // discard colorsused]==]
  [==[      info->colours_used = stbi__get32le(s);]==])
stb_mend("a place for the BMP colours-used field, for the gap mend"
  [==[   int extra_read;
} stbi__bmp_data;]==]
  [==[   int extra_read;
   unsigned int colours_used;
} stbi__bmp_data;]==])

# The mends that make room for our own mechanisms, one file each, in this order.
include(${CMAKE_CURRENT_LIST_DIR}/stbmend/gif.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/stbmend/png.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/stbmend/jpegparts.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/stbmend/jpegscans.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/stbmend/jpegrows.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/stbmend/jpegahead.cmake)

file(WRITE ${CMAKE_BINARY_DIR}/gen/stb_image_mended.h.tmp "${stb_text}")
configure_file(${CMAKE_BINARY_DIR}/gen/stb_image_mended.h.tmp ${CMAKE_BINARY_DIR}/gen/stb_image_mended.h COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${STB_IMAGE_H}/stb_image.h ${CMAKE_CURRENT_LIST_FILE})
