/* The side-by-side peer: the smallest WebKitGTK window that shows a page, with the files of a
 * folder served over a custom scheme registered as the program registers its own.
 * Usage: peer FOLDER PAGE (PAGE is a path inside FOLDER, loaded as tavori://localhost/PAGE). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Set in main before the main loop starts, so every request handler sees it. */
static const char* folder;

/* Matches the text from the last dot exactly: "a.min.js" gives text/javascript, while a path with
   no dot, or one whose last dot is in a folder name, gets application/octet-stream. */
static const char* media_type(const char* path) {
    static const char* const types[][2] = {
        {".html", "text/html"},   {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},     {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".jpg", "image/jpeg"},   {".webp", "image/webp"},      {".woff2", "font/woff2"},
        {".ico", "image/x-icon"}, {".json", "application/json"}};
    const char* dot = strrchr(path, '.');
    for (size_t i = 0; dot && i < sizeof types / sizeof types[0]; ++i)
        if (strcmp(dot, types[i][0]) == 0) return types[i][1];
    return "application/octet-stream";
}

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    gchar* file = g_build_filename(folder, path, NULL);
    gchar* bytes = NULL;
    gsize size = 0;
    GError* error = NULL;
    /* Any path containing "..", even inside a file name, is refused the same way as a file that
       cannot be read. */
    if (strstr(path, "..") || !g_file_get_contents(file, &bytes, &size, &error)) {
        /* A refusal by the ".." test leaves error NULL, so a not-found error is made for
           finish_error. */
        if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    /* The stream takes ownership of bytes and frees it with g_free when it is done, so bytes is
       not freed here. */
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, media_type(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: peer FOLDER PAGE\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    folder = argv[1];
    WebKitWebContext* context = webkit_web_context_new();
    /* The scheme is registered on this context only and then marked secure and CORS-enabled, so
       pages loaded from it behave as on a secure origin. */
    webkit_web_context_register_uri_scheme(context, "tavori", on_request, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tavori");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavori");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Peer");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    /* A fixed 1024 by 696 view in a window that cannot be resized gives the same page size on
       every run. */
    gtk_widget_set_size_request(view, 1024, 696);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gchar* uri = g_strconcat("tavori://localhost/", argv[2], NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
