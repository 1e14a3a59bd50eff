/* Build tool: draws the built-in application icon with cairo at ten sizes
 * and writes them as one ICO file of PNG images. draw_icon OUT.ico */
#include <cairo.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Renders each size to a PNG held in memory, then writes an icon directory followed by the images.
   Drawing happens in a 256-unit square scaled to the wanted size, and cairo passes the encoded
   bytes piece by piece to append, which gathers them in this buffer. All buffers are kept until
   the end, because the directory states each image's length and offset ahead of the image data. */
typedef struct {
  unsigned char* data;
  size_t len, cap;
} Buf;

static cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  Buf* b = closure;
  if (b->len + length > b->cap) {
    /* Doubling the needed size keeps reallocations few: 8 bytes into an empty buffer give a
       capacity of 16, and 25 more give 66. */
    b->cap = (b->len + length) * 2;
    b->data = realloc(b->data, b->cap);
    if (!b->data) return CAIRO_STATUS_NO_MEMORY;
  }
  memcpy(b->data + b->len, data, length);
  b->len += length;
  return CAIRO_STATUS_SUCCESS;
}

static void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  /* Starts a fresh subpath so that no line is drawn from an earlier current point; cairo joins the
     four arcs with the straight sides. */
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

/* A blue rounded square with a white ring and its tail: a "Q". */
static Buf draw(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  /* At size 16 the factor is 0.0625, so the 26-unit ring stroke becomes 1.625 pixels wide. */
  cairo_scale(cr, size / 256.0, size / 256.0);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 256);
  cairo_pattern_add_color_stop_rgb(g, 0, 0x5e / 255.0, 0x78 / 255.0, 0xe6 / 255.0);
  cairo_pattern_add_color_stop_rgb(g, 1, 0x3a / 255.0, 0x4f / 255.0, 0xb8 / 255.0);
  rounded(cr, 8, 8, 240, 240, 52);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 26);
  cairo_arc(cr, 124, 120, 62, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  /* The tail starts inside the ring's hole and crosses the stroke outwards. */
  cairo_move_to(cr, 150, 150);
  cairo_line_to(cr, 196, 196);
  cairo_stroke(cr);
  cairo_destroy(cr);
  Buf png = {0};
  cairo_surface_write_to_png_stream(s, append, &png);
  cairo_surface_destroy(s);
  return png;
}

/* Low byte first, as ICO requires whatever the build machine's byte order. */
static void put16(FILE* f, unsigned v) { fputc(v & 0xff, f); fputc((v >> 8) & 0xff, f); }
static void put32(FILE* f, uint32_t v) { put16(f, v & 0xffff); put16(f, v >> 16); }

int main(int argc, char** argv) {
  static const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
  enum { N = sizeof sizes / sizeof sizes[0] };
  if (argc != 2) return 2;
  Buf images[N];
  for (int i = 0; i < N; i++) images[i] = draw(sizes[i]);
  FILE* f = fopen(argv[1], "wb");
  if (!f) return 1;
  put16(f, 0);
  put16(f, 1);
  put16(f, N);
  /* The header takes 6 bytes and each entry 16, so with ten images the first starts at 166. */
  uint32_t offset = 6 + 16 * N;
  for (int i = 0; i < N; i++) {
    /* Width and height have one byte each, and 256 is stored as 0. */
    fputc(sizes[i] == 256 ? 0 : sizes[i], f);
    fputc(sizes[i] == 256 ? 0 : sizes[i], f);
    fputc(0, f);
    fputc(0, f);
    put16(f, 1);
    put16(f, 32);
    put32(f, (uint32_t)images[i].len);
    put32(f, offset);
    offset += (uint32_t)images[i].len;
  }
  for (int i = 0; i < N; i++) {
    fwrite(images[i].data, 1, images[i].len, f);
    free(images[i].data);
  }
  /* Closing flushes buffered data, so a write error may show only here. */
  return fclose(f) == 0 ? 0 : 1;
}
