//! The safe layer against the real libraries, over in-memory links: each
//! transmit closure queues its datagram, and the test hands it to the
//! other side a tick (10 ms) later.

use std::cell::{Cell, RefCell};
use std::collections::{BTreeSet, VecDeque};
use std::panic::{AssertUnwindSafe, catch_unwind};
use std::rc::Rc;
use std::sync::{Arc, Mutex};

use orrim::connections::{Reason, State};
use orrim::log::{self, Level};
use orrim::{
    ChannelConfig, ChannelKind, ConnectionId, Connections, ConnectionsConfig, Endpoint, EndpointConfig, Error,
    Messages, MessagesConfig, SendError, sys,
};

const TICK: f64 = 0.01;

type Link = Rc<RefCell<VecDeque<Vec<u8>>>>;
type Log<T> = Rc<RefCell<Vec<T>>>;

/// A transmit closure that queues each datagram on `link`.
fn into(link: &Link) -> impl FnMut(u16, &[u8]) + 'static {
    let link = link.clone();
    move |_, datagram| link.borrow_mut().push_back(datagram.to_vec())
}

/// Takes what `link` holds now (what the closures queue meanwhile waits).
fn take(link: &Link) -> Vec<Vec<u8>> {
    link.borrow_mut().drain(..).collect()
}

fn payload(bytes: usize) -> Vec<u8> {
    (0..bytes).map(|i| (i * 7 + bytes) as u8).collect()
}

#[test]
fn endpoints_exchange_payloads_fragments_and_acks() {
    // Up to fragment_threshold (1024) a payload is one datagram; above, it
    // goes in fragments of 1024 bytes, up to max_packet_size.
    let sizes = [0usize, 1, 100, 1024, 1025, 3000, 16384];
    let fragments: u64 = sizes.iter().filter(|&&n| n > 1024).map(|&n| n.div_ceil(1024) as u64).sum();
    let ticks: u32 = 60;

    let (to_a, to_b): (Link, Link) = Default::default();
    let received: Log<Vec<u8>> = Default::default();
    // Loss and bandwidth are taken from the older half of the packet
    // windows: windows of 32 give figures within the test's 60 ticks.
    let config =
        EndpointConfig { sent_packets_buffer_size: 32, received_packets_buffer_size: 32, ..EndpointConfig::default() };
    let mut a = Endpoint::new(&config, 0.0, into(&to_b), |_, _| true).unwrap();
    let sink = received.clone();
    let mut b = Endpoint::new(&config, 0.0, into(&to_a), move |_, payload| {
        sink.borrow_mut().push(payload.to_vec());
        true
    })
    .unwrap();

    let mut sent = Vec::new();
    let mut acked = BTreeSet::new();
    for tick in 1..=ticks {
        let time = f64::from(tick) * TICK;
        a.update(time);
        b.update(time);
        take(&to_b).iter().for_each(|datagram| b.receive(datagram));
        take(&to_a).iter().for_each(|datagram| a.receive(datagram));
        acked.extend(a.acks().iter().copied());
        a.clear_acks();
        b.clear_acks();
        let size = sizes.get(tick as usize - 1).copied().unwrap_or(10);
        sent.push(a.send(&payload(size)).unwrap());
        b.send(&[]).unwrap(); // carries b's acks back
    }

    let received = received.borrow();
    assert_eq!(received.len(), ticks as usize - 1, "all but the last tick's payload arrived");
    for (size, got) in sizes.iter().zip(received.iter()) {
        assert_eq!(*got, payload(*size), "payload of {size} bytes");
    }
    assert_eq!(sent, (0..ticks as u16).collect::<Vec<_>>(), "one sequence per send");
    // A packet is acknowledged two ticks after it went: all but the last two.
    assert_eq!(acked, sent[..sent.len() - 2].iter().copied().collect());

    let (ca, cb) = (a.counters(), b.counters());
    assert_eq!((ca.packets_sent, ca.fragments_sent, ca.packets_acked), (ticks as u64, fragments, ticks as u64 - 2));
    assert_eq!((cb.fragments_received, cb.fragments_invalid, cb.packets_invalid), (fragments, 0, 0));
    assert_eq!(cb.packets_received, cb.packets_sent - 1);

    // Each acknowledgement returns exactly two ticks after its send.
    let stats = a.stats();
    for rtt in [stats.rtt_ms, stats.rtt_min_ms, stats.rtt_max_ms, stats.rtt_avg_ms] {
        assert!((rtt - 20.0).abs() < 0.01, "rtt {rtt} ms in {stats:?}");
    }
    assert!(stats.jitter_max_vs_min_rtt_ms < 0.01 && stats.packet_loss_percent == 0.0, "{stats:?}");
    assert!(stats.sent_bandwidth_kbps > 0.0 && stats.acked_bandwidth_kbps > 0.0, "{stats:?}");
    assert!(b.stats().received_bandwidth_kbps > 0.0);
}

#[test]
fn an_endpoint_refuses_what_it_cannot_send() {
    let config = EndpointConfig { max_packet_size: 4000, ..EndpointConfig::default() };
    let mut endpoint = Endpoint::new(&config, 0.0, |_, _| {}, |_, _| true).unwrap();
    assert_eq!(endpoint.send(&payload(4001)), Err(SendError::TooLarge));
    assert_eq!(endpoint.next_sequence(), 0, "no sequence used");
    assert_eq!(endpoint.send(&payload(4000)), Ok(0));
    let counters = endpoint.counters();
    assert_eq!((counters.packets_too_large_to_send, counters.packets_sent, counters.fragments_sent), (1, 1, 4));
}

#[test]
fn a_panic_in_a_closure_resumes_after_the_call() {
    let (to_a, to_b): (Link, Link) = Default::default();
    let mut a = Endpoint::new(&EndpointConfig::default(), 0.0, into(&to_b), |_, _| true).unwrap();
    let received: Log<Vec<u8>> = Default::default();
    let (sink, mut armed) = (received.clone(), true);
    let mut b = Endpoint::new(&EndpointConfig::default(), 0.0, into(&to_a), move |_, payload| {
        if std::mem::take(&mut armed) {
            panic!("refusing {payload:?}");
        }
        sink.borrow_mut().push(payload.to_vec());
        true
    })
    .unwrap();

    let sequence = a.send(b"boom").unwrap();
    let datagram = take(&to_b).remove(0);
    let panic = catch_unwind(AssertUnwindSafe(|| b.receive(&datagram))).unwrap_err();
    let message = panic.downcast_ref::<String>().expect("the closure's own panic");
    assert_eq!(message, "refusing [98, 111, 111, 109]");
    assert!(received.borrow().is_empty());

    // The endpoint goes on. The payload was refused, so not recorded, and
    // its copy is taken now.
    b.receive(&datagram);
    assert_eq!(*received.borrow(), [b"boom".to_vec()]);
    b.send(&[]).unwrap();
    take(&to_a).iter().for_each(|datagram| a.receive(datagram));
    assert_eq!(a.acks(), [sequence]);
    assert_eq!(b.counters().packets_duplicate, 0);
}

#[test]
fn refused_creations_carry_the_library_message() {
    let logged = Arc::new(Mutex::new(Vec::<(Level, String)>::new()));
    let sink = logged.clone();
    log::set_log_function(move |level, text| sink.lock().unwrap().push((level, text.to_owned())));
    log::set_level(Level::Error);

    let endpoint = |change: fn(&mut EndpointConfig)| {
        let mut config = EndpointConfig::default();
        change(&mut config);
        Endpoint::new(&config, 0.0, |_, _| {}, |_, _| true).err()
    };
    let messages = |change: fn(&mut MessagesConfig)| {
        let mut config = MessagesConfig::default();
        change(&mut config);
        Messages::new(&EndpointConfig::default(), &config, 0.0, |_| {}).err()
    };
    let server = |change: fn(&mut ConnectionsConfig)| {
        let mut config = ConnectionsConfig::default();
        change(&mut config);
        Connections::server(&config, 0.0, |_, _| {}).err()
    };
    // (what is refused, the word its message names, whether the library
    // logs it or the crate says it)
    let cases = [
        (endpoint(|c| c.fragment_size = 0), "fragment_size", true),
        (endpoint(|c| c.sent_packets_buffer_size = 32768), "sent_packets_buffer_size", true),
        (endpoint(|c| c.name = "a\0b".into()), "name", false),
        (messages(|c| c.channels.clear()), "num_channels", true),
        (messages(|c| c.channels = vec![ChannelConfig::new(ChannelKind::Unreliable); 33]), "channels", false),
        (messages(|c| c.resend_copies = 17), "resend_copies", true),
        (server(|c| c.keepalive_ms = c.timeout_ms), "keepalive_ms", true),
        (server(|c| c.messages.channels[0].window = 0), "window", true),
    ];
    for (refusal, word, from_library) in cases {
        let Some(Error::Refused(message)) = refusal else { panic!("{word}: not refused: {refusal:?}") };
        assert!(message.contains(word), "{word}: {message}");
        let seen = logged.lock().unwrap().iter().any(|(level, text)| *level == Level::Error && *text == message);
        assert_eq!(seen, from_library, "{word}: the log function got {message:?}");
    }
    log::clear_log_function();
    log::set_level(Level::None);
}

#[test]
fn codes_match_the_library_names() {
    assert_eq!(orrim::version_number(), sys::ORRIM_VERSION_NUMBER);
    assert_eq!(Ok(orrim::version_string()), sys::ORRIM_VERSION_STRING.to_str());

    let errors = [
        (SendError::QueueFull, "QUEUE_FULL"),
        (SendError::QueueBytes, "QUEUE_BYTES"),
        (SendError::TooLarge, "TOO_LARGE"),
        (SendError::UnknownChannel, "UNKNOWN_CHANNEL"),
        (SendError::Invalid, "INVALID"),
        (SendError::Destroyed, "DESTROYED"),
        (SendError::NoMemory, "NO_MEMORY"),
        (SendError::LinkLost, "LINK_LOST"),
    ];
    for (error, name) in errors {
        assert_eq!(error.name(), format!("ORRIM_MESSAGES_ERROR_{name}"));
        assert_eq!(SendError::from_code(error.code()), Some(error));
    }
    assert_eq!(SendError::from_code(sys::ORRIM_MESSAGES_OK), None);
    assert_eq!(SendError::Other(-100).name(), "unknown result");

    let reasons = [
        (Reason::Closed, "closed"),
        (Reason::ClosedByPeer, "closed by peer"),
        (Reason::TimedOut, "timed out"),
        (Reason::Denied, "denied"),
        (Reason::Full, "full"),
        (Reason::VersionMismatch, "version mismatch"),
        (Reason::ApplicationMismatch, "application mismatch"),
        (Reason::Replaced, "replaced"),
        (Reason::LinkLost, "link lost"),
    ];
    for (reason, name) in reasons {
        assert_eq!((reason.name(), Reason::from_code(reason.code())), (name, reason));
    }
}

#[test]
fn messages_arrive_reliably_in_order_over_a_lossy_link() {
    // Every fourth datagram each way is lost.
    fn lossy(link: &Link) -> impl FnMut(&[u8]) + 'static {
        let (link, mut count) = (link.clone(), 0);
        move |datagram| {
            count += 1;
            if count % 4 != 0 {
                link.borrow_mut().push_back(datagram.to_vec());
            }
        }
    }
    let (to_a, to_b): (Link, Link) = Default::default();
    let endpoint = EndpointConfig::default();
    let config = MessagesConfig::default();
    let mut a = Messages::new(&endpoint, &config, 0.0, lossy(&to_b)).unwrap();
    let mut b = Messages::new(&endpoint, &config, 0.0, lossy(&to_a)).unwrap();
    let acked: Log<(usize, u64)> = Default::default();
    let delivered: Log<(usize, Option<u64>, Vec<u8>)> = Default::default();
    let sink = acked.clone();
    a.on_acked(move |channel, id| sink.borrow_mut().push((channel, id)));
    let sink = delivered.clone();
    b.on_receive(move |channel, id, data| sink.borrow_mut().push((channel, id, data.to_vec())));

    // Sizes up to 5000 bytes: above one payload (1019 bytes of message)
    // a reliable message goes in slices.
    let messages: Vec<Vec<u8>> = (0..40).map(|i| payload([3, 200, 1019, 1020, 5000][i % 5] + i)).collect();
    let ids: Vec<u64> = messages.iter().map(|message| a.send(0, message).unwrap()).collect();
    let unreliable = a.send(1, b"once at most").unwrap();
    assert_eq!(a.send(2, b"x"), Err(SendError::UnknownChannel));
    assert_eq!(a.send(1, &payload(2000)), Err(SendError::TooLarge));

    let mut tick = 0;
    while acked.borrow().iter().filter(|(channel, _)| *channel == 0).count() < ids.len() {
        tick += 1;
        assert!(tick < 500, "not done after {tick} ticks");
        let time = f64::from(tick) * TICK;
        a.update(time);
        b.update(time);
        take(&to_b).iter().for_each(|datagram| _ = b.receive(datagram, time));
        take(&to_a).iter().for_each(|datagram| _ = a.receive(datagram, time));
        a.flush(time);
        b.flush(time);
    }

    let delivered = delivered.borrow();
    let reliable: Vec<_> = delivered.iter().filter(|(channel, ..)| *channel == 0).collect();
    assert_eq!(reliable.len(), messages.len(), "each delivered once");
    for ((_, id, data), (sent_id, sent)) in reliable.iter().zip(ids.iter().zip(&messages)) {
        assert_eq!((*id, data), (Some(*sent_id), sent), "in send order, with the sender's ids");
    }
    if let Some((_, id, data)) = delivered.iter().find(|(channel, ..)| *channel == 1) {
        assert_eq!((*id, data.as_slice()), (None, &b"once at most"[..]), "no id on an unreliable channel");
    }
    let acked_ids: BTreeSet<u64> = acked.borrow().iter().map(|&(_, id)| id).collect();
    assert_eq!(acked.borrow().len(), acked_ids.len(), "each id reported once");
    assert!(ids.iter().all(|id| acked_ids.contains(id)));
    assert!(acked_ids.iter().all(|id| ids.contains(id) || *id == unreliable));

    let sender = a.channel(0).unwrap();
    assert!(sender.counters.resent > 0, "losses made resends: {sender:?}");
    assert_eq!((sender.counters.refused_too_large, sender.queue_depth), (0, 0));
    assert_eq!(a.channel(1).unwrap().counters.refused_too_large, 1);
    assert!(a.channel(2).is_none());
    let receiver = b.channel(0).unwrap();
    assert_eq!((receiver.counters.delivered, receiver.held), (messages.len() as u64, 0));
    assert!(a.counters().packets_lost > 0 && a.counters().payloads_sent > 0);
    assert!(a.stats().rtt_ms > 0.0 && a.endpoint_stats().rtt_avg_ms > 0.0);
    assert!(a.endpoint_counters().packets_acked > 0 && !a.link_lost());
}

/// One event of a server or a client.
#[derive(Clone, Debug, PartialEq)]
enum Event {
    Connected(ConnectionId, Vec<u8>),
    Disconnected(ConnectionId, Reason),
    Received(ConnectionId, usize, Vec<u8>),
}

type Network = Rc<RefCell<Vec<(Vec<u8>, Vec<u8>, Vec<u8>)>>>;

/// A server or client at `address` on `network`, its events recorded.
fn node(network: &Network, address: &[u8], server: bool) -> (Connections, Log<Event>) {
    let config = ConnectionsConfig { application_id: 0x6f_7272_696d, ..ConnectionsConfig::default() };
    let (network, from) = (network.clone(), address.to_vec());
    let transmit = move |to: &[u8], datagram: &[u8]| {
        network.borrow_mut().push((from.clone(), to.to_vec(), datagram.to_vec()));
    };
    let mut node = if server {
        Connections::server(&config, 0.0, transmit).unwrap()
    } else {
        Connections::client(&config, 0.0, transmit).unwrap()
    };
    let events: Log<Event> = Default::default();
    let (a, b, c) = (events.clone(), events.clone(), events.clone());
    node.on_connected(move |id, address| a.borrow_mut().push(Event::Connected(id, address.to_vec())))
        .on_disconnected(move |id, reason| b.borrow_mut().push(Event::Disconnected(id, reason)))
        .on_receive(move |id, channel, _, data| c.borrow_mut().push(Event::Received(id, channel, data.to_vec())));
    (node, events)
}

#[test]
fn a_client_connects_talks_and_disconnects() {
    const SERVER: &[u8] = &[2, 0, 0x1f, 0x90, 10, 0, 0, 1];
    const CLIENT: &[u8] = &[2, 0, 0x30, 0x39, 10, 0, 0, 2];
    const DENIED: &[u8] = &[2, 0, 0x30, 0x39, 10, 0, 0, 3];
    let network: Network = Default::default();
    let (mut server, server_events) = node(&network, SERVER, true);
    let (mut client, client_events) = node(&network, CLIENT, false);
    let (mut denied, denied_events) = node(&network, DENIED, false);
    server.on_accept(|address| address != DENIED);
    let clock = Cell::new(0.0);
    let run = |server: &mut Connections, clients: &mut [&mut Connections], ticks| {
        for _ in 0..ticks {
            let time = clock.get() + TICK;
            clock.set(time);
            server.update(time);
            clients.iter_mut().for_each(|client| client.update(time));
            let datagrams = std::mem::take(&mut *network.borrow_mut());
            for (from, to, datagram) in datagrams {
                if to == SERVER {
                    server.receive(&from, &datagram, time);
                } else if let Some(client) = [CLIENT, DENIED].iter().position(|&a| a == to) {
                    clients[client].receive(&from, &datagram, time);
                }
            }
            server.flush(time);
            clients.iter_mut().for_each(|client| client.flush(time));
        }
    };

    let Err(Error::Refused(message)) = server.connect(CLIENT, 0.0) else { panic!("a server cannot connect") };
    assert!(!message.is_empty());
    let id = client.connect(SERVER, 0.0).unwrap();
    assert_eq!(client.get(id).unwrap().state(), State::Connecting);
    client.get(id).unwrap().send(0, b"hello").unwrap(); // goes once accepted
    denied.connect(SERVER, 0.0).unwrap();
    run(&mut server, &mut [&mut client, &mut denied], 10);

    let on_server = server.find(CLIENT).expect("the server knows the client");
    assert_eq!(
        *server_events.borrow(),
        [Event::Connected(on_server, CLIENT.to_vec()), Event::Received(on_server, 0, b"hello".to_vec()),]
    );
    assert_eq!(*client_events.borrow(), [Event::Connected(id, SERVER.to_vec())]);
    assert!(matches!(denied_events.borrow()[..], [Event::Disconnected(_, Reason::Denied)]));
    assert_eq!((server.ids(), server.count(), denied.count()), (vec![on_server], 1, 0));
    let connection = server.get(on_server).unwrap();
    assert_eq!((connection.address(), connection.state(), connection.id().index()), (CLIENT, State::Connected, 0));
    connection.send(0, b"welcome").unwrap();
    let counters = server.counters();
    assert_eq!((counters.connected, counters.challenges_sent, counters.denials_sent), (1, 2, 1));
    run(&mut server, &mut [&mut client, &mut denied], 10);
    assert_eq!(client_events.borrow().last(), Some(&Event::Received(id, 0, b"welcome".to_vec())));
    let connection = server.get(on_server).unwrap();
    assert!(connection.stats().rtt_avg_ms > 0.0 && connection.endpoint_counters().packets_acked > 0);
    assert_eq!(connection.channel(0).unwrap().counters.delivered, 1);
    assert!(connection.messages_stats().rtt_ms > 0.0);

    // Closing fires the event at once; the peer's follows its disconnect.
    assert!(client.close(id));
    assert_eq!(client_events.borrow().last(), Some(&Event::Disconnected(id, Reason::Closed)));
    assert!(client.get(id).is_none() && !client.close(id), "a closed connection's id is dead");
    run(&mut server, &mut [&mut client, &mut denied], 1);
    assert_eq!(server_events.borrow().last(), Some(&Event::Disconnected(on_server, Reason::ClosedByPeer)));
    assert_eq!((server.count(), server.find(CLIENT)), (0, None));

    // A new connection takes the same index, never the old ids.
    let again = client.connect(SERVER, clock.get()).unwrap();
    run(&mut server, &mut [&mut client, &mut denied], 10);
    let on_server_again = server.find(CLIENT).unwrap();
    assert_eq!((again.index(), on_server_again.index()), (id.index(), on_server.index()));
    assert!(again != id && on_server_again != on_server);
    assert!(server.get(on_server).is_none() && client.get(id).is_none());
    assert!(client.get(again).is_some());
}
