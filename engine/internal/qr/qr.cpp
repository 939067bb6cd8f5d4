/*
 * Encodes text with libqrencode, paints the modules into a square grey-scale pixel buffer and has
 * libpng write that buffer into a string. PNG does the whole job in that order and gives up before
 * allocating pixels when the code cannot fit. DataURI wraps its result for embedding and turns
 * failure into an empty string.
 */
#include "qr/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "base/seal.h"

namespace qr {

namespace {

constexpr int kQuiet = 4;

struct CodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

void onWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}
void onFlush(png_structp) {}

}  // namespace

base::Result<std::string> PNG(std::string_view text, int size) {
  std::unique_ptr<QRcode, CodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M));
  if (!code) return base::Fail(base::Errorf("qr: cannot encode {} bytes", text.size()));
  int modules = code->width + 2 * kQuiet;
  // Integer division keeps modules whole. A 29-module code has 37 with the quiet zone, so 280
  // pixels give scale 7 and a margin of (280 - 203) / 2 = 38. Zero and negative sizes also end in
  // the failure below.
  int scale = size / modules;
  if (scale < 1) return base::Fail(base::Errorf("qr: {} modules do not fit {} pixels", modules, size));
  int margin = (size - scale * code->width) / 2;

  std::vector<png_byte> pixels(size_t(size) * size, 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // libqrencode keeps the colour in the lowest bit of each module byte, 1 being black; the
      // other bits are masked off.
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = &pixels[size_t(margin + y * scale + dy) * size + margin + x * scale];
        std::fill(row, row + scale, png_byte(0));
      }
    }
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Fail(base::New("qr: cannot start the PNG writer"));
  png_infop info = png_create_info_struct(png);
  std::string out;
  // The buffers are built before setjmp, so the error return below still destroys them normally.
  std::vector<png_bytep> rows(size);
  for (int y = 0; y < size; ++y) rows[y] = &pixels[size_t(y) * size];
  // libpng reports failures by longjmp; nothing here owns resources beyond png and info.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail(base::New("qr: PNG writing failed"));
  }
  png_set_write_fn(png, &out, &onWrite, &onFlush);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string DataURI(std::string_view text) {
  auto png = PNG(text);
  if (!png) return "";
  return "data:image/png;base64," + base::Base64Encode(*png);
}

}  // namespace qr
