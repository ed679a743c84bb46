# Mends of stb_image, included by cmake/stbmend.cmake in its order (a mend
# may match text an earlier one wrote). A progressive JPEG's dequantising and IDCT on threads.

# --- a progressive JPEG's dequantising and IDCT on threads -----------------
# (src/input/decodeparts.cpp) Once every scan is decoded, each block is
# transformed alone into its own 8 rows of output: part t of count takes the
# same share of each component's rows of blocks.
stb_mend("a progressive JPEG's dequantising and IDCT in parts at once"
  [==[static void stbi__jpeg_finish(stbi__jpeg *z)
{
   if (z->progressive) {
      // dequantize and idct the data
      int i,j,n;
      for (n=0; n < z->s->img_n; ++n) {
         int w = (z->img_comp[n].x+7) >> 3;
         int h = (z->img_comp[n].y+7) >> 3;
         for (j=0; j < h; ++j) {]==]
  [==[extern void kolvik_decodeparts(size_t pixels, void (*part)(void *ctx, int t, int count), void *ctx);
static void stbi__mend_finish_part(void *ctx, int t, int count)
{
   stbi__jpeg *z = (stbi__jpeg *) ctx;
   {
      int i,j,n;
      for (n=0; n < z->s->img_n; ++n) {
         int w = (z->img_comp[n].x+7) >> 3;
         int h = (z->img_comp[n].y+7) >> 3;
         int from = (int) ((long long) h * t / count), to = (int) ((long long) h * (t+1) / count);
         for (j=from; j < to; ++j) {]==])
stb_mend("the caller of the IDCT parts"
  [==[               z->idct_block_kernel(z->img_comp[n].data+z->img_comp[n].w2*j*8+i*8, z->img_comp[n].w2, data);
            }
         }
      }
   }
}
]==]
  [==[               z->idct_block_kernel(z->img_comp[n].data+z->img_comp[n].w2*j*8+i*8, z->img_comp[n].w2, data);
            }
         }
      }
   }
}

static void stbi__jpeg_finish(stbi__jpeg *z)
{
   if (z->progressive)
      kolvik_decodeparts((size_t) z->s->img_x * z->s->img_y, stbi__mend_finish_part, z);
}
]==])
