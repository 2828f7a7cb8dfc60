#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "base/alloc.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

// libpng is told to skip every text chunk, so that none is decompressed or
// kept; the bytes it reads pass through the scanner below on their way,
// which finds the chunks in them and keeps what the pipeline uses: whether a
// tEXt or zTXt chunk came before the image data, and the text of the last
// one whose keyword begins with "author". Only that chunk's text is copied,
// and only its stream is inflated, up to RWPNG_AUTHOR_MAX bytes.
//
// The scanner runs inside libpng's read callback, under the reader's
// recovery point: it holds plain values only, and its one resource (the
// author's inflate stream) is released by rwpng_text_scan_end on every path.

namespace {

enum scan_part : std::uint8_t { CHUNK_HEAD, CHUNK_DATA, CHUNK_CRC };
enum text_kind : std::uint8_t { NOT_TEXT, TEXT_PLAIN, TEXT_COMPRESSED };
enum text_step : std::uint8_t { KEYWORD, METHOD, BODY };

constexpr std::uint32_t KEYWORD_MAX = 79;

std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

voidpf scan_zalloc(voidpf, uInt items, uInt size) { return ombrette_alloc_array(items, size); }
void scan_zfree(voidpf, voidpf p) { ombrette_free(p); }

}  // namespace

struct rwpng_text_scan {
  rwpng_image *img;
  std::FILE *in;
  scan_part part;
  std::uint8_t head[8];
  std::uint32_t have;       // bytes of head or crc_bytes collected
  std::uint32_t left;       // data bytes of the chunk still to come
  std::uint32_t length;     // the chunk's declared length
  bool seen_header;         // IHDR has passed
  bool seen_image;          // IDAT has passed: later text does not count
  // libpng's count of the chunks it may keep (text and sPLT), which it
  // shared with the text chunks when it read them: past it, a text chunk is
  // skipped (with a warning for the first one), as libpng skipped it.
  std::uint32_t cache_left;
  bool out_of_memory;

  // The text chunk being read (kind is NOT_TEXT for any other chunk).
  text_kind kind;
  text_step step;
  std::uint32_t crc;
  std::uint8_t crc_bytes[4];
  std::uint32_t keyword_length;
  char keyword[6];          // its first letters, enough to know an author
  bool author;
  bool method_ok;
  // The author's text, as read or inflated: size bytes at text (capacity
  // bytes allocated), of which the part before any NUL is kept.
  char *text;
  std::size_t size, capacity;
  bool too_long;
  z_stream zs;
  bool inflating;
  bool stream_ended;
  bool stream_failed;
  bool extra_data;           // bytes after the end of the stream
  const char *stream_error;  // zlib's word for it, as libpng would print it
};

namespace {

void drop_text(rwpng_text_scan *s) {
  ombrette_free(s->text);
  s->text = nullptr;
  s->size = s->capacity = 0;
}

void end_inflate(rwpng_text_scan *s) {
  if (s->inflating) inflateEnd(&s->zs);
  s->inflating = false;
}

// Room for at least one more byte of text, up to one byte past the limit
// (so that a text over it is seen); false once the text is over the limit
// or memory has run out.
bool text_room(rwpng_text_scan *s) {
  if (s->size < s->capacity) return true;
  if (s->capacity > RWPNG_AUTHOR_MAX) {
    s->too_long = true;
    drop_text(s);
    end_inflate(s);
    return false;
  }
  std::size_t want = s->capacity == 0 ? 4096 : s->capacity * 2;
  if (want > RWPNG_AUTHOR_MAX + 1) want = RWPNG_AUTHOR_MAX + 1;
  auto *bigger = static_cast<char *>(ombrette_alloc(want));
  if (bigger == nullptr) {
    s->out_of_memory = true;
    drop_text(s);
    end_inflate(s);
    return false;
  }
  if (s->size > 0) std::memcpy(bigger, s->text, s->size);
  ombrette_free(s->text);
  s->text = bigger;
  s->capacity = want;
  return true;
}

void keep_plain(rwpng_text_scan *s, const std::uint8_t *p, std::size_t n) {
  while (n > 0 && !s->too_long && text_room(s)) {
    std::size_t k = s->capacity - s->size;
    if (k > n) k = n;
    std::memcpy(s->text + s->size, p, k);
    s->size += k;
    p += k;
    n -= k;
  }
}

void inflate_author(rwpng_text_scan *s, const std::uint8_t *p, std::size_t n) {
  if (s->stream_ended) s->extra_data = true;
  if (!s->method_ok || s->too_long || s->stream_ended || s->stream_failed || s->out_of_memory) return;
  if (!s->inflating) {
    std::memset(&s->zs, 0, sizeof s->zs);
    s->zs.zalloc = scan_zalloc;
    s->zs.zfree = scan_zfree;
    int init = inflateInit(&s->zs);
    if (init != Z_OK) {
      if (init == Z_MEM_ERROR) s->out_of_memory = true;
      s->stream_failed = true;
      return;
    }
    s->inflating = true;
  }
  s->zs.next_in = const_cast<Bytef *>(p);
  s->zs.avail_in = static_cast<uInt>(n);
  while (s->inflating && (s->zs.avail_in > 0 || s->size == s->capacity)) {
    if (!text_room(s)) return;
    s->zs.next_out = reinterpret_cast<Bytef *>(s->text + s->size);
    s->zs.avail_out = static_cast<uInt>(s->capacity - s->size);
    int ret = inflate(&s->zs, Z_NO_FLUSH);
    s->size = s->capacity - s->zs.avail_out;
    if (ret == Z_STREAM_END) {
      s->stream_ended = true;
      s->extra_data = s->zs.avail_in > 0;
      end_inflate(s);
    } else if (ret == Z_BUF_ERROR && s->zs.avail_in == 0) {
      return;  // wants the chunk's next bytes
    } else if (ret != Z_OK && !(ret == Z_BUF_ERROR && s->zs.avail_out == 0)) {
      if (ret == Z_MEM_ERROR) s->out_of_memory = true;
      s->stream_failed = true;
      s->stream_error = s->zs.msg != nullptr         ? s->zs.msg
                        : ret == Z_NEED_DICT ? "missing LZ dictionary"
                                             : "damaged LZ stream";
      drop_text(s);
      end_inflate(s);
    }
  }
}

// The chunk's data bytes, in order, however libpng's reads cut them.
void text_bytes(rwpng_text_scan *s, const std::uint8_t *p, std::size_t n) {
  while (n > 0 && s->step != BODY) {
    if (s->step == KEYWORD) {
      if (*p == 0) {
        s->author = s->keyword_length >= 6 && std::memcmp(s->keyword, "author", 6) == 0;
        s->step = s->kind == TEXT_PLAIN ? BODY : METHOD;
      } else {
        if (s->keyword_length < sizeof s->keyword) s->keyword[s->keyword_length] = static_cast<char>(*p);
        ++s->keyword_length;
      }
    } else {
      s->method_ok = *p == PNG_COMPRESSION_TYPE_BASE;
      s->step = BODY;
    }
    ++p;
    --n;
  }
  if (n == 0 || !s->author) return;
  if (s->kind == TEXT_PLAIN)
    keep_plain(s, p, n);
  else
    inflate_author(s, p, n);
}

// The author text read ends any earlier one; one over the limit leaves none.
void take_author(rwpng_text_scan *s, bool compressed) {
  rwpng_image *img = s->img;
  ombrette_free(img->text_author);
  img->text_author = nullptr;
  img->author_compressed = 0;
  if (s->too_long) {
    sink_printf(img->messages, "ombrette readpng:  author text longer than %u bytes left out\n",
                unsigned(RWPNG_AUTHOR_MAX));
    return;
  }
  const void *nul = s->text != nullptr ? std::memchr(s->text, 0, s->size) : nullptr;
  std::size_t len = nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - s->text) : s->size;
  auto *copy = static_cast<char *>(ombrette_alloc(len + 1));
  if (copy == nullptr) {
    s->out_of_memory = true;
    return;
  }
  if (len > 0) std::memcpy(copy, s->text, len);
  copy[len] = 0;
  img->text_author = copy;
  img->author_compressed = compressed ? 1 : 0;
}

// A text chunk with a good CRC: what libpng would have kept of it. A zTXt
// chunk is judged by its keyword and method alone, unless it is the author's,
// whose stream must also inflate to its end.
void finish_text(rwpng_text_scan *s) {
  png_structp png = s->img->png_handle;
  if (s->kind == TEXT_PLAIN) {
    if (s->step == KEYWORD) s->author = s->keyword_length >= 6 && std::memcmp(s->keyword, "author", 6) == 0;
    s->img->has_text = 1;
    if (s->author) take_author(s, false);
    return;
  }
  if (s->step == KEYWORD || s->keyword_length < 1 || s->keyword_length > KEYWORD_MAX) {
    png_warning(png, "zTXt: bad keyword");
  } else if (s->keyword_length + 3 > s->length) {
    png_warning(png, "zTXt: truncated");
  } else if (!s->method_ok) {
    png_warning(png, "zTXt: unknown compression type");
  } else if (s->author && !s->too_long && !s->stream_ended) {
    char msg[96] = "zTXt: ";
    std::strncat(msg, s->stream_error != nullptr ? s->stream_error : "truncated", sizeof msg - 7);
    png_warning(png, msg);
  } else {
    if (s->extra_data && !s->too_long) png_warning(png, "zTXt: extra compressed data");
    s->img->has_text = 1;
    if (s->author) take_author(s, true);
  }
}

void start_chunk(rwpng_text_scan *s) {
  s->length = be32(s->head);
  s->left = s->length;
  const std::uint8_t *type = s->head + 4;
  const bool plain = std::memcmp(type, "tEXt", 4) == 0;
  const bool compressed = std::memcmp(type, "zTXt", 4) == 0;
  const bool intl = std::memcmp(type, "iTXt", 4) == 0;
  if ((plain || compressed || intl) && !s->seen_header) {
    // What libpng says of a text chunk before the header.
    char msg[32];
    std::memcpy(msg, type, 4);
    std::memcpy(msg + 4, ": missing IHDR", 15);
    png_error(s->img->png_handle, msg);
  }
  if (std::memcmp(type, "IHDR", 4) == 0) s->seen_header = true;
  if (std::memcmp(type, "IDAT", 4) == 0) s->seen_image = true;
  bool skipped = false;
  if ((plain || compressed || intl || std::memcmp(type, "sPLT", 4) == 0) && s->cache_left != 0) {
    if (s->cache_left == 1) {
      skipped = true;
    } else if (--s->cache_left == 1) {
      skipped = true;
      if (plain || compressed || intl) {
        char msg[40];
        std::memcpy(msg, type, 4);
        std::memcpy(msg + 4, ": no space in chunk cache", 26);
        png_warning(s->img->png_handle, msg);
      }
    }
    if (!(plain || compressed || intl)) skipped = false;  // sPLT is libpng's own
  }
  // A length past 2^31 - 1 is libpng's to refuse.
  s->kind = (plain || compressed) && !skipped && !s->seen_image && s->length <= PNG_UINT_31_MAX
                ? (plain ? TEXT_PLAIN : TEXT_COMPRESSED)
                : NOT_TEXT;
  if (s->kind != NOT_TEXT) {
    s->step = KEYWORD;
    s->crc = static_cast<std::uint32_t>(crc32(0, type, 4));
    s->keyword_length = 0;
    s->author = false;
    s->method_ok = false;
    s->too_long = false;
    s->stream_ended = false;
    s->stream_failed = false;
    s->stream_error = nullptr;
    s->extra_data = false;
    s->size = 0;
  }
  s->part = s->left > 0 ? CHUNK_DATA : CHUNK_CRC;
  s->have = 0;
}

void end_chunk(rwpng_text_scan *s) {
  if (s->kind != NOT_TEXT) {
    end_inflate(s);
    if (s->size > RWPNG_AUTHOR_MAX) s->too_long = true;
    // A bad CRC is libpng's to report; the chunk then counts for nothing.
    if (be32(s->crc_bytes) == s->crc && !s->out_of_memory) finish_text(s);
    drop_text(s);
  }
  s->kind = NOT_TEXT;
  s->part = CHUNK_HEAD;
  s->have = 0;
}

void scan(rwpng_text_scan *s, const std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    std::size_t k = 0;
    if (s->part == CHUNK_HEAD) {
      k = sizeof s->head - s->have;
      if (k > n) k = n;
      std::memcpy(s->head + s->have, p, k);
      s->have += static_cast<std::uint32_t>(k);
      if (s->have == sizeof s->head) start_chunk(s);
    } else if (s->part == CHUNK_DATA) {
      k = s->left < n ? s->left : n;
      if (s->kind != NOT_TEXT) {
        s->crc = static_cast<std::uint32_t>(crc32(s->crc, p, static_cast<uInt>(k)));
        text_bytes(s, p, k);
      }
      s->left -= static_cast<std::uint32_t>(k);
      if (s->left == 0) {
        s->part = CHUNK_CRC;
        s->have = 0;
      }
    } else {
      k = sizeof s->crc_bytes - s->have;
      if (k > n) k = n;
      std::memcpy(s->crc_bytes + s->have, p, k);
      s->have += static_cast<std::uint32_t>(k);
      if (s->have == sizeof s->crc_bytes) end_chunk(s);
    }
    p += k;
    n -= k;
  }
}

extern "C" void scan_read(png_structp png, png_bytep data, std::size_t length) {
  auto *s = static_cast<rwpng_text_scan *>(png_get_io_ptr(png));
  // As libpng's own reader does it.
  if (std::fread(data, 1, length, s->in) != length) png_error(png, "Read Error");
  scan(s, data, length);
}

}  // namespace

bool rwpng_text_scan_start(rwpng_image *img, std::FILE *in) {
  auto *s = static_cast<rwpng_text_scan *>(ombrette_alloc(sizeof(rwpng_text_scan)));
  if (s == nullptr) return false;
  std::memset(s, 0, sizeof *s);
  s->img = img;
  s->in = in;
  s->cache_left = RWPNG_LIBPNG_CHUNKS_KEPT;
  img->text_scan = s;
  static const png_byte text_chunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0};
  png_set_keep_unknown_chunks(img->png_handle, PNG_HANDLE_CHUNK_NEVER, text_chunks, 3);
  png_set_read_fn(img->png_handle, s, scan_read);
  return true;
}

bool rwpng_text_scan_out_of_memory(const rwpng_image *img) {
  return img->text_scan != nullptr && img->text_scan->out_of_memory;
}

void rwpng_text_scan_end(rwpng_image *img) {
  rwpng_text_scan *s = img->text_scan;
  if (s == nullptr) return;
  end_inflate(s);
  drop_text(s);
  ombrette_free(s);
  img->text_scan = nullptr;
}
