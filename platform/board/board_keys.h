// Configuration database keys of the reference device library. README.md in
// this folder holds the full map with types and meanings.
//
// Keys 0x3000xx are the agent's management settings, shared with the agent
// and the router's web pages. The library's own keys live in the free range
// 0x310000-0x31ffff (settings) and 0x80310000-0x8031ffff (status); no other
// program uses them. Table rows sit at base + instance number (1-255).
#ifndef QUILLON_PLATFORM_BOARD_KEYS_H
#define QUILLON_PLATFORM_BOARD_KEYS_H

// Management server settings named by the agent.
#define BKEY_MS_URL 0x300005u
#define BKEY_MS_USERNAME 0x300006u
#define BKEY_MS_PASSWORD 0x300007u
#define BKEY_CR_PORT 0x300011u
#define BKEY_CR_USERNAME 0x300012u
#define BKEY_CR_PASSWORD 0x300013u
#define BKEY_PERIODIC_ENABLE 0x300020u
#define BKEY_PERIODIC_INTERVAL 0x300021u
#define BKEY_STUN_ENABLE 0x300040u      /* 2 bytes */
#define BKEY_STUN_USERNAME 0x300041u
#define BKEY_STUN_PASSWORD 0x300042u
#define BKEY_STUN_MIN_KEEPALIVE 0x300043u
#define BKEY_STUN_MAX_KEEPALIVE 0x300044u
#define BKEY_UDP_NOTIFY_LIMIT 0x300045u
#define BKEY_STUN_SERVER 0x300046u
#define BKEY_STUN_PORT 0x300047u
#define BKEY_NAT_DETECTED 0x300048u     /* 2 bytes, written by the agent */
#define BKEY_UDP_CR_ADDRESS 0x300049u   /* written by the agent */

// The library's own settings.
#define BKEY_INSTALLED 0x310000u        /* 1 once the device has started */
#define BKEY_FIRST_USE 0x310001u        /* seconds since the epoch */
#define BKEY_PARAMETER_KEY 0x310002u
#define BKEY_REBOOT_COUNT 0x310003u
#define BKEY_RESET_COUNT 0x310004u
#define BKEY_DIAG_COUNT 0x310005u
#define BKEY_FLASH_SIZE 0x310006u

#define BKEY_MANUFACTURER 0x310100u
#define BKEY_OUI 0x310101u
#define BKEY_PRODUCT_CLASS 0x310102u
#define BKEY_SERIAL 0x310103u
#define BKEY_MODEL 0x310104u
#define BKEY_DESCRIPTION 0x310105u
#define BKEY_HW_VERSION 0x310106u
#define BKEY_SW_VERSION 0x310107u
#define BKEY_PROVISIONING 0x310108u
#define BKEY_CUSTOMER_ID 0x310109u

#define BKEY_PERIODIC_TIME 0x310200u

#define BKEY_NTP_ENABLE 0x310300u
#define BKEY_NTP_SERVER1 0x310301u
#define BKEY_NTP_SERVER2 0x310302u
#define BKEY_TIME_ZONE 0x310303u

#define BKEY_DHCP_ENABLE 0x310400u
#define BKEY_DHCP_MIN 0x310401u
#define BKEY_DHCP_MAX 0x310402u
#define BKEY_DHCP_MASK 0x310403u
#define BKEY_DHCP_DNS 0x310404u
#define BKEY_DHCP_DOMAIN 0x310405u
#define BKEY_DHCP_ROUTERS 0x310406u
#define BKEY_DHCP_LEASE 0x310407u
#define BKEY_LAN_IF_ENABLE 0x310500u    /* + n */
#define BKEY_LAN_IF_ADDRESS 0x310600u   /* + n */
#define BKEY_LAN_IF_MASK 0x310700u      /* + n */

#define BKEY_WLAN_ENABLE 0x310800u      /* + radio */
#define BKEY_WLAN_SSID 0x310900u
#define BKEY_WLAN_CHANNEL 0x310a00u
#define BKEY_WLAN_BEACON 0x310b00u
#define BKEY_WLAN_PASSPHRASE 0x310c00u

#define BKEY_WAN_IP_ENABLE 0x311000u    /* + n */
#define BKEY_WAN_IP_NAME 0x311100u
#define BKEY_WAN_IP_ADDRESSING 0x311200u
#define BKEY_WAN_PPP_ENABLE 0x311300u
#define BKEY_WAN_PPP_NAME 0x311400u
#define BKEY_WAN_PPP_USERNAME 0x311500u
#define BKEY_WAN_PPP_PASSWORD 0x311600u
#define BKEY_IP_IF_ENABLE 0x311700u     /* + n (TR-181 IP.Interface) */

#define BKEY_PM_PRESENT 0x312000u       /* + n: the row exists */
#define BKEY_PM_ENABLE 0x312100u
#define BKEY_PM_LEASE 0x312200u
#define BKEY_PM_REMOTE_HOST 0x312300u
#define BKEY_PM_EXT_PORT 0x312400u
#define BKEY_PM_INT_PORT 0x312500u
#define BKEY_PM_PROTOCOL 0x312600u
#define BKEY_PM_CLIENT 0x312700u
#define BKEY_PM_DESCRIPTION 0x312800u

// The library's status values (volatile: the WAN scripts and drivers write
// them on the router; the defaults below stand in until they do).
#define BKEY_S_LAST_ACTION 0x80310000u  /* text: "reboot", "factory reset", ... */
#define BKEY_S_LAST_ACTION_TIME 0x80310001u
#define BKEY_S_WAN_STATUS 0x80311000u   /* + n: ConnectionStatus of WANIPConnection */
#define BKEY_S_WAN_ADDRESS 0x80311100u  /* + n: IPv4, network order */
#define BKEY_S_WAN_MASK 0x80311200u
#define BKEY_S_WAN_GATEWAY 0x80311300u
#define BKEY_S_WAN_DNS 0x80311400u
#define BKEY_S_WAN_MAC 0x80311500u      /* + n: 6 bytes */
#define BKEY_S_PPP_STATUS 0x80311600u
#define BKEY_S_PPP_ADDRESS 0x80311700u
#define BKEY_S_PPP_REMOTE 0x80311800u
#define BKEY_S_PPP_DNS 0x80311900u
#define BKEY_S_WAN_BYTES_SENT 0x80311a00u
#define BKEY_S_WAN_BYTES_RECEIVED 0x80311b00u
#define BKEY_S_WAN_LINK 0x80311c00u
#define BKEY_S_WLAN_BSSID 0x80310900u   /* + radio: 6 bytes */

#endif
