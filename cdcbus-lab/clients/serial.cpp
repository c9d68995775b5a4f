#include "cdcbus-lab/clients/serial.h"

#include "cdcbus-lab/clients/binding.h"

namespace lab {

void register_serial_driver() {
    platform::FunctionDriver driver;
    driver.name = kSerialDriverName;
    // The function child and its extra-control child of ACM, and OBEX.
    driver.ids = {u"usbcdcacm\\compat", u"usbcdcacm\\compat&ext_ctrl", u"usbcdcobex\\compat"};
    driver.start = [](platform::ChildContext& c) {
        return client_detail::start(c, kSerialDriverName);
    };
    driver.stop = client_detail::stop;
    driver.surprise_removal = client_detail::surprise_removal;
    platform::function_drivers().add(std::move(driver));
}

} // namespace lab
