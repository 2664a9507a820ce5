#include "platform/ProcessLocale.h"

#include <gtk/gtk.h>

#include <clocale>

namespace quro::platform {

void useDesktopLocaleWithPlainNumbers() {
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    // gtk_init would otherwise call setlocale(LC_ALL, "") again and bring the comma back.
    gtk_disable_setlocale();
}

} // namespace quro::platform
