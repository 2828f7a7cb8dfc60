#include "base/alloc.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

#include <cstdint>
#include <cstring>

// This file arms jmpbuf: no object with a destructor lives in these
// functions, and everything the recovery path needs is kept in the record.

namespace {

// libpng sizes (and zero-fills) the buffer of an ancillary chunk by the length
// the chunk declares, even after it has warned that the length is beyond its
// limit: a file of a few hundred bytes could claim gigabytes. No allocation
// that a real image needs comes near this bound (a row of the widest image
// libpng accepts is 8 MB), and libpng skips a chunk whose buffer it cannot get.
constexpr png_alloc_size_t LIBPNG_BLOCK_MAX = png_alloc_size_t{64} << 20;

// libpng's own limits, set rather than left to how it was built: the largest
// chunk it decompresses (a colour profile; the text chunks are the scanner's)
// and the number of ancillary chunks it keeps (RWPNG_LIBPNG_CHUNKS_KEPT),
// neither of which a real image comes near.
constexpr png_alloc_size_t LIBPNG_CHUNK_MAX = 8000000;

png_voidp bounded_malloc(png_structp png, png_alloc_size_t size) {
  return size <= LIBPNG_BLOCK_MAX ? rwpng_libpng_malloc(png, size) : nullptr;
}

void release_read_structs(rwpng_image *img) {
  if (img->png_handle != nullptr) {
    png_destroy_read_struct(&img->png_handle,
                            img->info_handle != nullptr ? &img->info_handle : nullptr,
                            nullptr);
  }
  img->png_handle = nullptr;
  img->info_handle = nullptr;
  rwpng_text_scan_end(img);
}

void request_transforms(png_structp png, int color_type, int bit_depth) {
  if (!(color_type & PNG_COLOR_MASK_ALPHA)) {
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_expand(png);
    png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  if (bit_depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8)
    png_set_expand_gray_1_2_4_to_8(png);
}

// The sRGB chunk's own chromaticities, as libpng reports them for an image
// that has only the sRGB chunk.
constexpr png_fixed_point SRGB_CHROMATICITIES[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

// The colour space as libpng kept it, what it marks valid: none of it when
// the chunks conflict (an sRGB chunk and a profile, say), though libpng
// still reports the gamma then. A profile goes with its name; sRGB with its
// intent, unless a profile was kept too (a palette image carries one of the
// two, and libpng would write the profile). Chromaticities that are sRGB's
// own beside sRGB or a profile that libpng took for sRGB say nothing more,
// and are left out. Returns false when out of memory.
bool read_color_space(rwpng_image *img) {
  png_structp png = img->png_handle;
  png_infop info = img->info_handle;
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  int compression = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile != nullptr && length > 0) {
    img->icc_profile = static_cast<std::uint8_t *>(ombrette_alloc(length));
    if (img->icc_profile == nullptr) return false;
    std::memcpy(img->icc_profile, profile, length);
    img->icc_length = length;
    std::strncpy(img->icc_name, name != nullptr ? name : "", sizeof img->icc_name - 1);
  }
  const bool srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
  int intent = 0;
  if (img->icc_profile == nullptr && png_get_sRGB(png, info, &intent)) {
    img->has_srgb = 1;
    img->srgb_intent = intent;
  }
  png_fixed_point c[8];
  if (png_get_valid(png, info, PNG_INFO_cHRM) &&
      png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) &&
      !(srgb && std::memcmp(c, SRGB_CHROMATICITIES, sizeof c) == 0)) {
    img->has_chromaticities = 1;
    std::memcpy(img->chromaticities, c, sizeof c);
  }
  return true;
}

void read_metadata(rwpng_image *img) {
  png_structp png = img->png_handle;
  png_infop info = img->info_handle;
  img->gamma = 0.0;
  img->has_background = 0;
  img->background_red = img->background_green = img->background_blue = 0;
  std::memset(img->icc_name, 0, sizeof img->icc_name);
  img->has_srgb = 0;
  img->srgb_intent = 0;
  img->has_chromaticities = 0;

  double gamma = 0.0;
  if (png_get_gAMA(png, info, &gamma)) img->gamma = gamma;
  if (png_get_valid(png, info, PNG_INFO_bKGD)) {
    png_color_16p background = nullptr;
    if (png_get_bKGD(png, info, &background) && background != nullptr) {
      img->has_background = 1;
      img->background_red = static_cast<std::uint8_t>(background->red & 0xFF);
      img->background_green = static_cast<std::uint8_t>(background->green & 0xFF);
      img->background_blue = static_cast<std::uint8_t>(background->blue & 0xFF);
    }
  }
}

// A failed read tells whoever was told of its rows that no more will come,
// before they are freed.
void abandon_rows(rwpng_image *img) {
  if (img->rows_read != nullptr && img->rows_told != 0) img->rows_read(img->rows_read_user, img, RWPNG_ROWS_ABANDONED);
  img->rows_told = 0;
}

// Everything after the recovery point: libpng calls and plain values only.
int read_armed(std::FILE *in, rwpng_image *img) {
  png_structp png = img->png_handle;
  png_infop info = img->info_handle;

  img->has_text = 0;
  img->author_compressed = 0;
  rwpng_free_text(img);
  if (!rwpng_text_scan_start(img, in)) {
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }
  png_set_sig_bytes(png, 8);
  // With a pixel limit of the caller's, the header's size meets that limit
  // before libpng's own width and height limits, which are applied after it.
  if (img->max_pixels != 0)
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  else
    png_set_user_limits(png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
  png_set_chunk_malloc_max(png, LIBPNG_CHUNK_MAX);
  png_set_chunk_cache_max(png, RWPNG_LIBPNG_CHUNKS_KEPT);
  png_read_info(png, info);
  if (rwpng_text_scan_out_of_memory(img)) {  // silent, as a structure not created
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, nullptr,
               nullptr);
  img->width = width;
  img->height = height;
  img->interlace_method = interlace;
  if (img->max_pixels != 0 && std::uint64_t{width} * height > img->max_pixels) {
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_LIMIT);
  }
  if (img->max_pixels != 0 && (width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX)) {
    // What libpng says of such a header under its default limits.
    if (width > PNG_USER_WIDTH_MAX) png_warning(png, "Image width exceeds user limit in IHDR");
    if (height > PNG_USER_HEIGHT_MAX) png_warning(png, "Image height exceeds user limit in IHDR");
    png_error(png, "Invalid IHDR data");
  }

  request_transforms(png, color_type, bit_depth);
  read_metadata(img);
  if (!read_color_space(img)) {
    sink_printf(img->messages, "ombrette readpng:  unable to allocate the colour profile\n");
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }
  // Interlaced rows come back whole; without this libpng 1.6 warns.
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);

  png_read_update_info(png, info);
  std::size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != std::size_t{4} * width) png_error(png, "unexpected row size after transforms");
  img->row_bytes = static_cast<std::uint32_t>(row_bytes);

  img->rgba_pixels = static_cast<std::uint8_t *>(ombrette_alloc_array(row_bytes, height));
  if (img->rgba_pixels == nullptr) {
    sink_printf(img->messages, "ombrette readpng:  unable to allocate image data\n");
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }
  ombrette_will_fill(img->rgba_pixels, row_bytes * height);
  img->row_pointers =
      static_cast<std::uint8_t **>(ombrette_alloc_array(height, sizeof(std::uint8_t *)));
  if (img->row_pointers == nullptr) {
    sink_printf(img->messages, "ombrette readpng:  unable to allocate row pointers\n");
    release_read_structs(img);
    rwpng_free_pixels(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }
  for (png_uint_32 i = 0; i < height; ++i) img->row_pointers[i] = img->rgba_pixels + i * row_bytes;

  if (img->rows_read != nullptr && interlace == PNG_INTERLACE_NONE) {
    // Row by row, as png_read_image does for such an image, telling each.
    img->rows_told = 1;
    img->rows_read(img->rows_read_user, img, 0);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, img->row_pointers[y], nullptr);
      img->rows_read(img->rows_read_user, img, y + 1);
    }
  } else {
    png_read_image(png, img->row_pointers);
  }
  png_read_end(png, nullptr);
  // An author text has always cost the image its colour profile (releasing
  // the earlier text released the profile too), and outputs keep their
  // bytes: that is left as it was.
  if (img->text_author != nullptr) {
    ombrette_free(img->icc_profile);
    img->icc_profile = nullptr;
    img->icc_length = 0;
  }
  release_read_structs(img);
  return rwpng_fail(img, RWPNG_OK);
}

}  // namespace

int rwpng_read_image(std::FILE *in, rwpng_image *img) {
  unsigned char sig[8];
  if (std::fread(sig, 1, sizeof sig, in) != sizeof sig || !png_check_sig(sig, 8))
    return rwpng_fail(img, RWPNG_NOT_PNG);

  img->png_handle = nullptr;
  img->info_handle = nullptr;
  img->rgba_pixels = nullptr;
  img->row_pointers = nullptr;
  img->rows_told = 0;
  img->text_scan = nullptr;

  // An error raised while libpng is still building its structures ends here.
  if (setjmp(img->jmpbuf)) {
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }
  img->libpng_out_of_memory = 0;
  img->libpng_message[0] = '\0';
  img->png_handle = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, img, rwpng_error_hook, rwpng_warning_hook,
                                              img, bounded_malloc, rwpng_libpng_free);
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_READ_NOMEM);
  img->info_handle = png_create_info_struct(img->png_handle);
  if (img->info_handle == nullptr) {
    release_read_structs(img);
    return rwpng_fail(img, RWPNG_READ_NOMEM);
  }

  if (setjmp(img->jmpbuf)) {
    release_read_structs(img);
    abandon_rows(img);
    rwpng_free_pixels(img);
    return rwpng_fail(img, RWPNG_READ_FAILED);
  }
  return read_armed(in, img);
}
