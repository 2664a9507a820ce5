// The host's web view: WebKitGTK's view with a guard against a paste delivered twice in a row,
// whose page neither bounces at its ends nor shows scroll bars.
//
// The mouse's back and forward buttons step the view's history (see HistoryButtons); the page
// never sees them. The paste keys (see isPasteKey) reach WebKit's own paste unless the guard stops them; the
// context menu's Paste goes through `paste`. The top frame's root element gets a user style sheet
// (`kScrollStyle`): no overscroll effect and no viewport scroll bars, over the player below.
// Main thread only.
#pragma once

#include "webhost/PasteGuard.h"

typedef struct _GSimpleAction GSimpleAction;
typedef struct _GdkEventButton GdkEventButton;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitUserStyleSheet WebKitUserStyleSheet;
typedef struct _WebKitWebView WebKitWebView;

namespace quro {

class MyWebview {
public:
    /// The user style sheet of the top frame; the page's own rules cannot undo it.
    static constexpr const char* kScrollStyle =
        "html { overscroll-behavior: none !important; scrollbar-width: none !important; }\n"
        "html::-webkit-scrollbar { display: none !important; }\n";

    /// Holds a reference to `view`, watches its keys and context menu, and adds the scroll style
    /// to its user content manager.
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
    /// Takes a press of the back or forward button, stepping the history; answers whether it
    /// took the press.
    static bool stepHistory(WebKitWebView* view, const GdkEventButton* event);

    /// Replaces the menu's own Paste item by one that calls `paste`.
    void routePasteThroughGuard(WebKitContextMenu* menu);

    WebKitWebView* view_;
    GSimpleAction* pasteAction_;
    WebKitUserStyleSheet* scrollStyle_;
    PasteGuard guard_;
};

} // namespace quro
