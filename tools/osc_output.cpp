// --osc: the frame's bundles through the OSC sender.
#include "osc_sender.hpp"
#include "outputs.hpp"

namespace tool {
namespace {

class OscOutput : public Output {
  public:
    explicit OscOutput(std::unique_ptr<OscSender> sender) : sender_(std::move(sender)) {}

    void frame(const FrameInfo &f) override {
        // OSC integers are 32 bits wide, hence the cast.
        sender_->sendFrame(f.frame, f.cols, f.rows, static_cast<int32_t>(f.active), f.cells);
    }
    void finish(const Summary &) override {
        // Failed sends are counted during the run and reported here in one line, so an unreachable
        // receiver neither stops the run nor prints a message per frame.
        if (sender_->failures() > 0)
            std::fprintf(stderr, "vedrano: %ld OSC datagrams could not be sent\n",
                         sender_->failures());
    }

  private:
    std::unique_ptr<OscSender> sender_;
};

} // namespace

std::unique_ptr<Output> makeOscOutput(const std::string &host, int port, std::string &error) {
    auto sender = std::make_unique<OscSender>(host, port);
    // This catches an address that liblo could not make. UDP has no handshake, so an absent
    // receiver still passes.
    if (!sender->ok()) {
        error = "cannot send OSC to " + host + ":" + std::to_string(port);
        return nullptr;
    }
    return std::make_unique<OscOutput>(std::move(sender));
}

} // namespace tool
