// Key presses and mouse buttons for a widget, as GDK events through GTK's own dispatch: the
// widget's handlers and WebKit's input path see them as they see a person's.
#pragma once

#include <gtk/gtk.h>

namespace quro::testing {

namespace detail {

inline GdkDevice* seatDevice(GdkWindow* window, bool keyboard) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    return keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
}

inline void sendKeyEvent(GtkWidget* widget, GdkEventType type, guint keyval, GdkModifierType modifiers) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = modifiers;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)), keyval, &keys,
                                          &count) &&
        count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, seatDevice(window, true));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

inline void sendButtonEvent(GtkWidget* widget, GdkEventType type, guint button, double x, double y) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = x;
    event->button.y_root = y;
    event->button.button = button;
    event->button.state = type == GDK_BUTTON_RELEASE ? (GDK_BUTTON1_MASK << (button - 1)) : 0;
    gdk_event_set_device(event, seatDevice(window, false));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

inline void sendMotionEvent(GtkWidget* widget, double x, double y) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = x;
    event->motion.y_root = y;
    gdk_event_set_device(event, seatDevice(window, false));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

} // namespace detail

/// Presses and releases `keyval` (a GDK_KEY_ value) with `modifiers` held, in `widget`, which
/// takes the keyboard focus first.
inline void pressKey(GtkWidget* widget, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    gtk_widget_grab_focus(widget);
    detail::sendKeyEvent(widget, GDK_KEY_PRESS, keyval, modifiers);
    detail::sendKeyEvent(widget, GDK_KEY_RELEASE, keyval, modifiers);
}

/// Presses mouse button `button` (GDK's number: 1 left ... 8 back, 9 forward) at (`x`, `y`) in
/// `widget` and holds it down.
inline void pressButton(GtkWidget* widget, guint button, double x, double y) {
    detail::sendButtonEvent(widget, GDK_BUTTON_PRESS, button, x, y);
}

/// Releases mouse button `button` at (`x`, `y`) in `widget`.
inline void releaseButton(GtkWidget* widget, guint button, double x, double y) {
    detail::sendButtonEvent(widget, GDK_BUTTON_RELEASE, button, x, y);
}

/// Presses and releases mouse button `button` at (`x`, `y`) in `widget`.
inline void clickButton(GtkWidget* widget, guint button, double x, double y) {
    pressButton(widget, button, x, y);
    releaseButton(widget, button, x, y);
}

/// Moves the mouse pointer to (`x`, `y`) in `widget`, as the window system reports it: the web view
/// sends the page its mouse moves and its hover (`:hover`, "mouseover", "mouseenter").
inline void moveMouse(GtkWidget* widget, double x, double y) {
    detail::sendMotionEvent(widget, x, y);
}

} // namespace quro::testing
