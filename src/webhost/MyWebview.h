// The host's web view: WebKitGTK's view with a guard against a paste delivered twice in a row.
//
// The paste keys (see isPasteKey) reach WebKit's own paste unless the guard stops them; the
// context menu's Paste goes through `paste`. Main thread only.
#pragma once

#include "webhost/PasteGuard.h"

typedef struct _GSimpleAction GSimpleAction;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitWebView WebKitWebView;

namespace quro {

class MyWebview {
public:
    /// Holds a reference to `view` and watches its keys and context menu.
    explicit MyWebview(WebKitWebView* view, PasteGuard::Clock now = &platform::Date::now);
    ~MyWebview();
    MyWebview(const MyWebview&) = delete;
    MyWebview& operator=(const MyWebview&) = delete;

    WebKitWebView* view() const { return view_; }
    double lastPasteTimestamp() const { return guard_.lastPasteTimestamp(); }

    /// The standard paste into the focused element, unless the last paste was less than 0.1 s ago.
    /// Answers whether it pasted.
    bool paste();

private:
    /// Replaces the menu's own Paste item by one that calls `paste`.
    void routePasteThroughGuard(WebKitContextMenu* menu);

    WebKitWebView* view_;
    GSimpleAction* pasteAction_;
    PasteGuard guard_;
};

} // namespace quro
