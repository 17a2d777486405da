/*
 * Turns pixels into image resources for the page. Plain RGBA is checked by image_from_rgba, while
 * encoded bytes or a file go through a gdk-pixbuf loader and from_pixbuf, which repacks the
 * decoded pixels. Each constructor command stores the Image with add_resource under the calling
 * window and answers with its id. from_bytes and from_path do their decoding and file reading in
 * jobs posted to runtime(), so they answer later from those jobs. The rgba and size commands look
 * an Image up by resource id through resource_command, and answer with no_image's message when it
 * is missing.
 */
#include "host/plugins/image/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/asio/post.hpp>
#include <fstream>

#include "host/args.h"
#include "host/plugins/fs/fs.h"
#include "host/resources.h"

namespace host {
namespace {

// Pixbufs come in RGB or RGBA with padded rows; the page gets tight RGBA.
Result<Image> from_pixbuf(GdkPixbuf* pixbuf) {
    // Only 8-bit RGB samples are copied as they are; any other sample layout is refused rather
    // than converted.
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return tavori::fail("unsupported pixel format");
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // The stride can exceed width*channels because rows are padded, so each row is addressed by
    // stride and only its first width*channels bytes are read. For example, a 3-pixel RGB row uses
    // 9 bytes of a 12-byte stride.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    if (w <= 0 || h <= 0 || (channels != 3 && channels != 4))
        return tavori::fail("unsupported pixel format");
    Image img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.rgba.resize(size_t(w) * size_t(h) * 4);
    uint8_t* out = img.rgba.data();
    for (int y = 0; y < h; ++y) {
        const guint8* row = pixels + size_t(y) * size_t(stride);
        for (int x = 0; x < w; ++x) {
            // Three-channel pixels get an opaque alpha of 255, so every output pixel takes 4 bytes
            // and a w×h image fills exactly w*h*4 bytes.
            const guint8* p = row + size_t(x) * size_t(channels);
            *out++ = p[0];
            *out++ = p[1];
            *out++ = p[2];
            *out++ = channels == 4 ? p[3] : 255;
        }
    }
    return img;
}

void respond_with(Responder& respond, const Result<Json>& r) {
    respond(r ? answer_value(*r) : answer_failure(r.error()));
}

Result<Json> add_image(const CallContext& ctx, Result<Image> img) {
    if (!img) return tl::unexpected(img.error());
    return Json(add_resource(ctx.app, ctx.window, std::make_shared<Image>(std::move(*img))));
}

std::string no_image(ResourceId) {
    return "no image with this resource id";
}

}  // namespace

Result<Image> image_from_rgba(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0)
        return tavori::fail("an image needs a width and a height above 0");
    // The division test catches a width*height*4 that wraps around size_t, and the product test
    // demands the exact size. For 2x3, 25 bytes pass the division (25/4/2 = 3) but fail the
    // product, which needs 24.
    if (rgba.size() / 4 / width != height || rgba.size() != size_t(width) * height * 4)
        return tavori::fail("the pixels do not fit " + std::to_string(width) + "x" +
                            std::to_string(height) + " RGBA (" + std::to_string(rgba.size()) +
                            " bytes)");
    return Image{std::move(rgba), width, height};
}

Result<Image> decode_image(std::span<const uint8_t> bytes) {
    // Empty input is refused before any loader is created, so nothing needs releasing.
    if (bytes.empty()) return tavori::fail("cannot decode the image: no bytes");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    // A loader is always closed, also after a failed write; the first error is the one told.
    const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr);
    if (!wrote || !closed) {
        std::string message = error ? error->message : "unknown format";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return tavori::fail("cannot decode the image: " + message);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);  // owned by the loader
    // The pixbuf belongs to the loader, so its pixels are copied into the Image before the loader
    // is released on the next line.
    Result<Image> img = pixbuf ? from_pixbuf(pixbuf) : tavori::fail("cannot decode the image");
    g_object_unref(loader);
    return img;
}

Result<Image> load_image(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tavori::fail("cannot read " + path.string());
    // The whole file is read into memory and decoded as from_bytes does. bad() after the read
    // tells a read error apart from the normal end of file.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) return tavori::fail("cannot read " + path.string());
    return decode_image(bytes);
}

Plugin image_plugin() {
    Plugin p;
    p.name = "image";
    p.commands["new"] = [](Json args, CallContext ctx, Responder respond) {
        auto rgba = bytes_arg(args, "rgba", "new");
        if (!rgba) return respond(answer_failure(rgba.error()));
        auto w = unsigned_arg(args, "width", "new");
        if (!w) return respond(answer_failure(w.error()));
        auto h = unsigned_arg(args, "height", "new");
        if (!h) return respond(answer_failure(h.error()));
        // The arguments arrive as integers wider than uint32_t, so larger values are refused
        // before the casts below would cut them down.
        if (*w > UINT32_MAX || *h > UINT32_MAX)
            return respond(answer_error(Json("the image is too large")));
        respond_with(respond,
                     add_image(ctx, image_from_rgba(std::move(*rgba), uint32_t(*w), uint32_t(*h))));
    };
    p.commands["from_bytes"] = [](Json args, CallContext ctx, Responder respond) {
        auto bytes = bytes_arg(args, "bytes", "from_bytes");
        if (!bytes) return respond(answer_failure(bytes.error()));
        // The bytes are moved into the posted job, which decodes them, registers the image and
        // calls respond itself; the command returns at once.
        boost::asio::post(runtime(), [ctx, bytes = std::move(*bytes), respond]() mutable {
            respond_with(respond, add_image(ctx, decode_image(bytes)));
        });
    };
    p.commands["from_path"] = [](Json args, CallContext ctx, Responder respond) {
        auto path = string_arg(args, "path", "from_path");
        if (!path) return respond(answer_failure(path.error()));
        // A relative path is refused before the scope check, so only absolute paths are checked
        // and loaded.
        if (!std::filesystem::path(*path).is_absolute())
            return respond(answer_error(Json("the image path must be absolute: " + *path)));
        // The path is checked against the scope of the fs plugin's read_file command, so an image
        // can be opened only where that command may read. The path this returns is the one that
        // gets loaded.
        auto real = path_in_fs_scope(ctx, "plugin:fs|read_file", *path, true);
        if (!real) return respond(answer_failure(real.error()));
        boost::asio::post(runtime(), [ctx, real = std::move(*real), respond]() mutable {
            respond_with(respond, add_image(ctx, load_image(real)));
        });
    };
    p.commands["rgba"] = resource_command<Image>(
        "rgba",
        [](std::shared_ptr<Image> img, ResourceId, Json, CallContext, Responder respond) {
            // The pixels come back in the same tight row-order RGBA layout that new accepts, so an
            // image can be read out and made again.
            respond(answer_value(bytes_json(img->rgba)));
        },
        no_image);
    p.commands["size"] = resource_command<Image>(
        "size",
        [](std::shared_ptr<Image> img, ResourceId, Json, CallContext, Responder respond) {
            respond(answer_value(Json{{"width", img->width}, {"height", img->height}}));
        },
        no_image);
    return p;
}

}  // namespace host
