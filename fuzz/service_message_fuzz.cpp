// A byte stream from the matchmaking service, cut into pieces: the decoder
// either takes complete messages within its limits out of it or reports it
// broken, and never reads outside what arrived. The first byte chooses the
// piece size. Room news among the messages passes on only known events with
// their own number of arguments, each within its size.
#include "platform/matchmaking/service_clients.h"
#include "platform/matchmaking/service_message.h"
#include "platform/matchmaking/service_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    plat::mm::MessageDecoder decoder;
    for (std::size_t at = 1; at < size; at += piece) {
        decoder.feed(data + at, std::min(piece, size - at));
        plat::mm::ServiceMessage message;
        plat::mm::DecodeStatus status;
        while ((status = decoder.next(message)) == plat::mm::DecodeStatus::message) {
            if (message.fields.size() > plat::mm::max_field_count)
                std::abort();
            for (const std::string& field : message.fields) {
                if (field.size() > plat::mm::max_field_size)
                    std::abort();
            }
            std::string event;
            std::vector<std::string> arguments;
            if (plat::mm::decode_room_news(message, event, arguments)) {
                if (event.empty() || arguments.size() > 3)
                    std::abort();
                for (const std::string& argument : arguments) {
                    if (argument.size() > plat::mm::max_text_size)
                        std::abort();
                }
            }
            // What decodes encodes to the same bytes.
            plat::mm::MessageDecoder again;
            const std::string frame = plat::mm::encode_message(message);
            again.feed(frame.data(), frame.size());
            plat::mm::ServiceMessage copy;
            if (again.next(copy) != plat::mm::DecodeStatus::message || copy.fields != message.fields)
                std::abort();
        }
        if (status == plat::mm::DecodeStatus::bad && decoder.error().empty())
            std::abort();
    }
    return 0;
}
