// The sides of the runs over the message library: each tick one message
// on each channel of message_traffic.h, every delivery and notification
// checked as it comes. A LinkMessageSide (--messages) makes a messages
// object of its own on the tool's link; a ConnectionSide (--clients) sends
// on a connection, whose connections object owns and ticks the messages
// object and hands the side what its callbacks report.
#pragma once

#include "link/link.h"
#include "traffic/library_time.h"
#include "traffic/side.h"

#include <orrim_messages.h>

#include <cstdint>

// The connection library's connection, for a side that a connection carries.
struct orrim_connection_t;

namespace soak {

class MessageSide : public Side {
public:
    // The settings of this side's messages object: the channels, and the
    // run's send budget, redundant copies and acknowledgements.
    orrim_messages_config_t message_settings() const;

    // Queues this tick's message on each channel.
    void send_next(int64_t now_ns);
    // Whether the channels hold nothing: no message queued or
    // unacknowledged, none held for in-order delivery.
    bool settled() const;

    const MessageLog &message_log() const { return message_log_; }
    MessageTally &message_figures() { return message_figures_; }
    void fill_record(SideRecord &record) const override;

protected:
    MessageSide(int index, const Options &options, int pair);

    // Hands one message to the library: its ORRIM_MESSAGES_... result, and
    // the id it gave in `id`.
    virtual int send_message(int channel, const uint8_t *data, int bytes, uint64_t &id) = 0;
    void message_delivered(int channel, uint64_t id, const uint8_t *data, int bytes);
    void message_notified(int channel, uint64_t id);
    // The library's own counts, checked against the records before the
    // object goes.
    void take_message_counters();

    orrim_messages_t *messages_ = nullptr;

private:
    bool large_message_due(int channel, uint64_t number) const;

    MessageLog message_log_;
    MessageTally message_figures_;
};

// --messages: a messages object over this side's endpoint, its datagrams on
// the tool's link.
class LinkMessageSide final : public MessageSide {
public:
    LinkMessageSide(int index, const Options &options, LinkDirection &outbound);
    ~LinkMessageSide() override;

    bool create(int64_t now_ns);
    void destroy();

    // The tick, in the library's order: update, receive each datagram,
    // send_next, flush (which sends what the object has due).
    void update(int64_t now_ns);
    void receive(const uint8_t *data, int bytes, int64_t now_ns);
    void flush(int64_t now_ns);

    // Counters against the tool's records, at the end of the run. The
    // messages object takes over the acks list: its notifications are
    // checked instead.
    void check_counters();

private:
    int send_message(int channel, const uint8_t *data, int bytes, uint64_t &id) override;
    static void on_transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                            int bytes);
    static void on_message(void *context, int channel, uint64_t id, const uint8_t *data, int bytes);
    static void on_message_notified(void *context, int channel, uint64_t id);

    LinkDirection &outbound_;
};

// Both directions of a pair in this process: every reliable message
// delivered, every notified one accepted, nothing delivered that was never
// sent (cross_check_messages).
void cross_check(LinkMessageSide &client, LinkMessageSide &server);

// --clients: the side of a pair that a connection carries. Its endpoint
// and messages object are the connection's; `library_time`, when given, is
// charged with the time inside orrim_connection_send.
class ConnectionSide final : public MessageSide {
public:
    ConnectionSide(int index, const Options &options, int pair, LibraryTime *library_time);

    // The connection's side from `now_ns` on; release() lets go of it
    // before the connection ends: counters first.
    void adopt(orrim_connection_t *connection, int64_t now_ns);
    void release();
    // What the connections object's callbacks report of this connection.
    void take_message(int channel, uint64_t id, const uint8_t *data, int bytes, int64_t now_ns);
    void take_notification(int channel, uint64_t id) { message_notified(channel, id); }

    // Counters against the tool's records, before the connection ends.
    void check_counters();

private:
    int send_message(int channel, const uint8_t *data, int bytes, uint64_t &id) override;

    LibraryTime *library_time_;
    orrim_connection_t *connection_ = nullptr;
};

}  // namespace soak
