// The baseline of the start-up benchmark: a bare GTK program that initialises GTK, opens a window,
// waits until it is mapped, closes it and ends.

#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (gtk_init_check(&argc, &argv) == FALSE) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_destroy(widget);
                     gtk_main_quit();
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
