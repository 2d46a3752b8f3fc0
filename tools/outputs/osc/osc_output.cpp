// --osc: the OSC sender is itself an output.
#include "outputs/osc/osc_sender.hpp"
#include "outputs.hpp"

namespace tool {

std::unique_ptr<Output> makeOscOutput(const OscTarget &target, bool binary, std::string &error) {
    auto sender = std::make_unique<OscSender>(target, binary);
    if (!sender->ok()) {
        error = *sender->failure();
        return nullptr;
    }
    return sender;
}

} // namespace tool
