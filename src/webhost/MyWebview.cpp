/*
 * Attaches a paste guard, history-stepping mouse buttons and a scroll-hiding user style sheet to a
 * WebKitGTK view. The constructor takes a reference on the view, adds the style sheet and connects
 * five signal handlers, all with `this` as their data. The destructor undoes this: it removes the
 * sheet, disconnects every handler by that data, then drops its references, so no handler can fire
 * on a destroyed object. The paste keys, the context menu's Paste item and `paste` all ask the
 * same `guard_`.
 */
#include "webhost/MyWebview.h"

#include "webhost/HistoryButtons.h"

#include <webkit2/webkit2.h>

#include <utility>

namespace quro {

MyWebview::MyWebview(WebKitWebView* view, PasteGuard::Clock now)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view)))
    , pasteAction_(g_simple_action_new("paste", nullptr))
    , scrollStyle_(webkit_user_style_sheet_new(kScrollStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr))
    , guard_(std::move(now)) {
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_),
                                                scrollStyle_);
    // The action's "activate" calls `paste`. The context-menu item that `routePasteThroughGuard`
    // builds is bound to this action.
    g_signal_connect(pasteAction_, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         static_cast<MyWebview*>(data)->paste();
                     }),
                     this);
    // Returning TRUE stops the event. That happens only for a paste key the guard refuses; every
    // other key goes on to WebKit and the page.
    g_signal_connect(view_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                         // A paste that goes ahead is left to WebKit, so the page still sees the key.
                         return isPasteKey(event->keyval, event->state) &&
                                !static_cast<MyWebview*>(data)->guard_.allowPaste();
                     }),
                     this);
    // TRUE from `stepHistory` keeps the page from seeing the back or forward press.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer) -> gboolean {
                         return stepHistory(WEBKIT_WEB_VIEW(widget), event);
                     }),
                     this);
    // The release of a button the host took would reach the page as a stray one.
    g_signal_connect(view_, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
                         // This uses the same test as `stepHistory`, so a press and its release
                         // are either both taken or both passed on.
                         return historyStepForButton(event->button) != HistoryStep::None;
                     }),
                     this);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data) -> gboolean {
                         static_cast<MyWebview*>(data)->routePasteThroughGuard(menu);
                         // FALSE lets WebKit show the menu, now with the replacement Paste item.
                         return FALSE;
                     }),
                     this);
}

MyWebview::~MyWebview() {
    webkit_user_content_manager_remove_style_sheet(webkit_web_view_get_user_content_manager(view_),
                                                   scrollStyle_);
    webkit_user_style_sheet_unref(scrollStyle_);
    // This removes all five handlers connected with `this`. It must run before the unrefs below.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(pasteAction_, this);
    g_object_unref(pasteAction_);
    g_object_unref(view_);
}

bool MyWebview::stepHistory(WebKitWebView* view, const GdkEventButton* event) {
    const HistoryStep step = historyStepForButton(event->button);
    // Any other button returns false, so the event reaches the page.
    if (step == HistoryStep::None)
        return false;
    // A double press arrives as a second press too: one step per press.
    if (event->type != GDK_BUTTON_PRESS)
        return true;
    // At the end of the history, the press is still taken (returns true) without a step.
    if (step == HistoryStep::Back && webkit_web_view_can_go_back(view))
        webkit_web_view_go_back(view);
    else if (step == HistoryStep::Forward && webkit_web_view_can_go_forward(view))
        webkit_web_view_go_forward(view);
    return true;
}

bool MyWebview::paste() {
    if (!guard_.allowPaste())
        return false;
    webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
    return true;
}

void MyWebview::routePasteThroughGuard(WebKitContextMenu* menu) {
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
        if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_PASTE)
            continue;
        // The index comes from the list before the removal, so the new item lands in the old slot.
        // For example, Paste at index 2 is replaced by a new item at index 2.
        const int position = g_list_position(webkit_context_menu_get_items(menu), entry);
        webkit_context_menu_remove(menu, item);
        webkit_context_menu_insert(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(pasteAction_), "_Paste", nullptr),
                                   position);
        // Only the first Paste item is replaced. The loop stops once the menu's list has changed.
        return;
    }
}

} // namespace quro
