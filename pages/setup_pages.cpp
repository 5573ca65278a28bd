// The page classes of the wizard, by the template that names them in the
// setup task.

#include "setup_dirpage.h"
#include "setup_dnlpage.h"
#include "setup_instpage.h"
#include "setup_selpage.h"
#include "setup_startpage.h"
#include "setup_titlepage.h"
#include "setup_ulistpage.h"
#include "setup_updatepage.h"
#include "setup_window.h"

namespace {

// The system key is ignored here; the parameter is there only so that every maker has the one
// signature the map holds. The page gets no parent, so no parent object deletes it.
template <class Page> CSetupPage *makePage(int *mode, QString const &)
{
    return new Page(mode, nullptr);
}

} // namespace

CSetupWindow::PageMakers setupPageMakers()
{
    CSetupWindow::PageMakers makers;
    makers["start"] = makePage<CSetupStartPage>;
    // Written out because this page's constructor also takes the system key, which makePage would
    // drop.
    makers["title"] = [](int *mode, QString const &osKey) -> CSetupPage * {
        return new CSetupTitlePage(mode, osKey, nullptr);
    };
    makers["composition"] = makePage<CSetupSelPage>;
    makers["directories"] = makePage<CSetupDirPage>;
    makers["downloads"] = makePage<CSetupDnlPage>;
    makers["install"] = makePage<CSetupInstPage>;
    makers["update_list"] = makePage<CSetupUListPage>;
    makers["update"] = makePage<CSetupUpdatePage>;
    return makers;
}
