/* The least a WebKitGTK program does to show a page and hear its "appHostLoaded" message: the
 * baseline of quro's start-up time. Prints "appHostLoaded <ns>" (wall clock, nanoseconds since the
 * epoch) and quits when the page posts it. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void onAppHostLoaded(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    printf("appHostLoaded %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stdout);
    gtk_main_quit();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: quro_bench_minimal_webview URL\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::appHostLoaded", G_CALLBACK(onAppHostLoaded), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "appHostLoaded");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
