/* A target agent for the probe run-mode proxy tests: it owns the agent's
   side of the QIPC channel, written from the ring layout alone.

   At start it resets its ring, then publishes its descriptor in the
   ".qipctarget" section: magic "jIPC", version 2, its ring as the host's
   read window, the host's ring as the write window, and the interrupt
   command "livemem 0x<agent_doorbell>=1". Then it loops: it follows the
   handshake and, while the channel is up,
   - asks once for the UsageScope listener (an empty 0x202 message);
   - records each ZEBLO announcement (0x201, type 1) in agent_announce;
   - records each ZEBLO datagram (type 0) with its sender and answers it
     with a datagram "echo:" + payload to that sender;
   - records each UsageScope state byte in agent_us_state and, on state 1,
     sends "usage-data" for the tool;
   - clears agent_doorbell, counting the interrupts in agent_doorbells.
   Every shared word of the rings is big-endian. */

#define RING_BYTES 1024u
#define SLOTS (RING_BYTES / 64u - 2u)
#define MARKER 0xAAAAAAAAu
#define ZEBLO 0x201u
#define USAGESCOPE 0x202u

typedef unsigned int u32;
typedef unsigned char u8;

void* memcpy(void* d, const void* s, unsigned long n) {
    volatile u8* dd = d;
    const volatile u8* ss = s;
    while (n--) *dd++ = *ss++;
    return d;
}

void* memset(void* d, int c, unsigned long n) {
    volatile u8* dd = d;
    while (n--) *dd++ = (u8)c;
    return d;
}

__attribute__((section(".qipctarget"), aligned(8))) volatile u8 qipc_descriptor[256];
__attribute__((aligned(64))) volatile u8 agent_ring[RING_BYTES];
__attribute__((aligned(64))) volatile u8 host_ring[RING_BYTES];

volatile u32 agent_doorbell;
volatile u32 agent_doorbells;
volatile u32 agent_channel_state;
volatile char agent_announce[64];
volatile u32 agent_announces;
volatile u32 agent_datagrams;
volatile u32 agent_datagram_address;
volatile u32 agent_datagram_port;
volatile char agent_datagram[64];
volatile u32 agent_us_state = 0xFF;
volatile u32 agent_us_states;

static u32 state;
static u32 write_index, write_position, read_index, read_position;
static u8 message[2048];

static u32 get32(volatile const u8* p) {
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

static void put32(volatile u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

static void receive_side_reset(void) {
    read_index = 0;
    read_position = 0;
    put32(agent_ring + 64, 0);
    put32(agent_ring + 68, 1);
}

static void send_side_reset(void) {
    write_index = 0;
    write_position = 0;
    put32(agent_ring + 0, 0);
    put32(agent_ring + 4, 1 - SLOTS);
    put32(agent_ring + 12, 0);
}

static void step(void) {
    u32 host = get32(host_ring + 8);
    if (state == 1 && (host == 1 || host == 2)) {
        send_side_reset();
        state = host == 1 ? 2 : 3;
    } else if (state == 2 && host != 1) {
        state = 3;
    } else if (state == 3 && host == 1) {
        send_side_reset();
        receive_side_reset();
        state = 2;
    } else {
        return;
    }
    put32(agent_ring + 8, state);
    agent_channel_state = state;
}

static int send(u32 tag, const u8* data, u32 length) {
    u32 n = (length + 63) / 64 + 1;
    u32 room = SLOTS - write_position;
    u32 need = n <= room ? n : room + n - 1;
    u32 consumed = get32(host_ring + 64);
    if (SLOTS - (write_index - consumed) < need) return 0;
    volatile u8* header = agent_ring + 128 + 64 * write_position;
    volatile u8* payload = n <= room ? header + 64 : agent_ring + 128;
    put32(header + 0, MARKER);
    put32(header + 8, tag);
    put32(header + 12, length);
    put32(header + 16, length);
    for (u32 i = 0; i < length; ++i) payload[i] = data[i];
    write_position = n <= room ? (write_position + n) % SLOTS : n - 1;
    write_index += need;
    put32(agent_ring + 0, write_index);
    return 1;
}

static int receive(u32* tag, u32* length) {
    if (get32(host_ring + 0) == read_index) return 0;
    volatile u8* header = host_ring + 128 + 64 * read_position;
    if (get32(header) != MARKER) return 0;
    *tag = get32(header + 8);
    u32 size = get32(header + 12);
    u32 capacity = get32(header + 16);
    u32 n = (capacity + 63) / 64 + 1;
    u32 room = SLOTS - read_position;
    volatile u8* payload = n <= room ? header + 64 : host_ring + 128;
    if (size > sizeof message) size = sizeof message;
    for (u32 i = 0; i < size; ++i) message[i] = payload[i];
    *length = size;
    read_position = n <= room ? (read_position + n) % SLOTS : n - 1;
    read_index += n <= room ? n : room + n - 1;
    put32(agent_ring + 64, read_index);
    return 1;
}

static void zeblo(u32 length) {
    if (length < 28) return;
    u32 payload = get32(message + 24);
    if (payload > length - 28) return;
    if (message[0] == 1) {
        u32 n = payload < 63 ? payload : 63;
        for (u32 i = 0; i < n; ++i) agent_announce[i] = (char)message[28 + i];
        agent_announce[n] = 0;
        ++agent_announces;
    } else if (message[0] == 0) {
        agent_datagram_address = get32(message + 8);
        agent_datagram_port = ((u32)message[12] << 8) | message[13];
        u32 n = payload < 63 ? payload : 63;
        for (u32 i = 0; i < n; ++i) agent_datagram[i] = (char)message[28 + i];
        agent_datagram[n] = 0;
        ++agent_datagrams;
        static u8 echo[28 + 5 + 64];
        for (u32 i = 0; i < 28; ++i) echo[i] = message[i];
        echo[28] = 'e', echo[29] = 'c', echo[30] = 'h', echo[31] = 'o', echo[32] = ':';
        for (u32 i = 0; i < n; ++i) echo[33 + i] = message[28 + i];
        put32(echo + 24, 5 + n);
        send(ZEBLO, echo, 28 + 5 + n);
    }
}

static void usagescope(u32 length) {
    if (length != 1) return;
    agent_us_state = message[0];
    ++agent_us_states;
    if (message[0] == 1) {
        static const u8 data[] = "usage-data";
        send(USAGESCOPE, data, sizeof data - 1);
    }
}

static u32 djb2(volatile const u8* p, u32 n) {
    u32 h = 5381;
    for (u32 i = 0; i < n; ++i) h = h * 33 + p[i];
    return h;
}

static void put64(volatile u8* p, unsigned long long v) {
    put32(p, (u32)(v >> 32));
    put32(p + 4, (u32)v);
}

static void publish_descriptor(void) {
    volatile u8* d = qipc_descriptor;
    for (u32 i = 0; i < 256; ++i) d[i] = 0;
    d[0] = 'j', d[1] = 'I', d[2] = 'P', d[3] = 'C';
    put32(d + 4, 2);
    put64(d + 8, (unsigned long)agent_ring);
    put64(d + 16, (unsigned long)host_ring);
    put32(d + 24, RING_BYTES);
    put32(d + 28, RING_BYTES);
    static const char prefix[] = "livemem 0x";
    u32 at = 33;
    for (u32 i = 0; prefix[i]; ++i) d[at++] = (u8)prefix[i];
    u32 address = (u32)(unsigned long)&agent_doorbell;
    for (int shift = 28; shift >= 0; shift -= 4) d[at++] = (u8)"0123456789abcdef"[(address >> shift) & 0xF];
    d[at++] = '=';
    d[at++] = '1';
    put32(d + 252, djb2(d, 252));
}

int main(void) {
    receive_side_reset();
    state = 1;
    put32(agent_ring + 8, 1);
    publish_descriptor();
    int asked = 0;
    for (;;) {
        step();
        if (agent_doorbell) {
            agent_doorbell = 0;
            ++agent_doorbells;
        }
        if (state != 3) {
            asked = 0;
            continue;
        }
        if (!asked) asked = send(USAGESCOPE, message, 0);
        u32 tag, length;
        while (receive(&tag, &length)) {
            if (tag == ZEBLO) zeblo(length);
            else if (tag == USAGESCOPE) usagescope(length);
        }
    }
}
