#include "app/app.h"

namespace murenta {

App::App(Shell& shell, PlatformServices services, DataDirResolver data_dir)
    : shell_(shell), services_(std::move(services)), data_dir_(std::move(data_dir)) {
    if (!services_.opener) services_.opener = std::make_unique<NullOpener>();
}

}  // namespace murenta
