// The configuration's key table: every key's name, item class, whether the configuration file
// may set it (and the writer writes it), and its built-in default as the file writes it.
// The order is the key index: the order of the items and of the key lines in the file.
#pragma once

#include <cstddef>

// X(name, class without its "Config" prefix, modifiable, default text)
#define TARVO_CONFIG_KEYS(X)                                                                  \
  /* 0: STUN, account and portal hosts. Platform hosts default to names under the reserved */ \
  /* domain tarvo.invalid, so an unconfigured library sends no traffic to anyone's server. */ \
  X(stunServerDNS, String, true, "stun.tarvo.invalid")                                        \
  X(stunServer, String, true, "127.0.0.1")                                                    \
  X(stunMethod, Int, true, "0")                                                               \
  X(minimumPasswordLength, Int, false, "6")                                                   \
  /* No built-in password: nothing reads this key. */                                         \
  X(deviceDummyPassword, String, false, "quarm")                                              \
  X(urlPortalHost, String, false, "")                                                         \
  X(urlDownloadHost, String, false, "")                                                       \
  X(urlWww, UrlStr, false, "")                                                                \
  /* 8: logging and general switches */                                                       \
  X(logSetting, String, true, "*.info")                                                       \
  X(logfileMaxSize, Size, true, "10000")                                                      \
  X(logfileMaxCount, Size, true, "5")                                                         \
  X(logfileMaxAge, Int, true, "3")                                                            \
  X(logUnbuffered, Bool, true, "0")                                                           \
  X(syslogHost, String, true, "")                                                             \
  X(syslogPort, Int, true, "514")                                                             \
  X(syslogFacility, Int, true, "16")                                                          \
  X(disableDiscUsage, Bool, true, "0")                                                        \
  X(enablePrivateMode, Bool, true, "0")                                                       \
  X(useSingleSignOn, Bool, true, "1")                                                         \
  X(exitOnBoostAssertFail, Bool, true, "1")                                                   \
  /* 20: portal URLs */                                                                       \
  X(portalUrlScheme, String, true, "https://")                                                \
  X(urlUserRegister, String, true, "/service/register")                                       \
  X(urlSignup, String, true, "/service/signup")                                               \
  X(urlUserLogin, String, true, "/user/login")                                                \
  X(urlReset, String, true, "/reset/")                                                        \
  X(urlPortalSignup, String, true, "/signup")                                                 \
  X(urlDeviceRegister, String, true, "/service/device")                                       \
  X(urlPortalDomain, String, true, "tarvo.invalid")                                           \
  X(urlPortalHostName, String, true, "webservice")                                            \
  X(urlSupport, UrlStr, true, "service/support/submit")                                       \
  /* 30: HTML bundles and web user interface */                                               \
  X(htmlDeviceDriverCacheTimeout, Int, true, "60")                                            \
  X(httpSocketServicePort, Int, true, "5580")                                                 \
  X(httpSocketRevProxyPort, Int, true, "80")                                                  \
  X(allowBatchHttpDatagrams, Bool, true, "1")                                                 \
  X(forceGuiRepHost, String, true, "")                                                        \
  X(deviceDriverInstallation, String, true, "automatic")                                      \
  X(forceFramingStream, Bool, true, "0")                                                      \
  /* 37: stream defaults */                                                                   \
  X(streamDefaultWindowSize, Int, true, "1000")                                               \
  X(streamDefaultPacketSize, Int, true, "1400")                                               \
  X(streamDefaultMaxRetrans, Int, true, "12")                                                 \
  X(streamDefaultTimeoutMsec, Int, true, "1000")                                              \
  X(streamMaxRetransmissionTime, Int, true, "16000")                                          \
  X(streamMinRetrans, Int, true, "6")                                                         \
  X(streamAckThrottleTime, Int, true, "10")                                                   \
  X(streamAckThrottleThreshold, Int, true, "2")                                               \
  /* 45: access lists, directories and built-in web interface */                              \
  X(syncAclWithPortal, Bool, true, "1")                                                       \
  X(lazyForwardConnect, Bool, true, "0")                                                      \
  X(singleThreadedTargetService, Bool, true, "0")                                             \
  X(eCosWebServerCompatMode, Bool, true, "0")                                                 \
  X(aclDir, String, true, "acl")                                                              \
  X(aclFile, String, true, "acl.txt")                                                         \
  X(fallbackHomeDir, String, true, "C:")                                                      \
  X(installTokenFile, String, true, "token.txt")                                              \
  X(installTempDir, String, true, "install_files")                                            \
  X(skinBundleDirOverride, String, true, "")                                                  \
  X(magicTemplateDir, String, true, "./templates")                                            \
  X(queryModelDir, String, true, "schemas")                                                   \
  X(mimeTypesDir, String, true, "configuration")                                              \
  X(skinsDir, String, true, "skins")                                                          \
  X(magicImageDir, String, true, "./images")                                                  \
  X(magicHostName, String, false, "self")                                                     \
  X(urlScheme, String, true, "tarvo")                                                         \
  /* 62: service and proxy settings */                                                        \
  X(useSessionKey, Bool, true, "0")                                                           \
  X(controllerHostName, String, true, "controller.tarvo.invalid")                             \
  X(serviceExecutable, String, false, "TarvoReverseProxy.exe")                                \
  X(apacheDir, String, false, "apache")                                                       \
  X(phpDir, String, false, "php")                                                             \
  X(apachePort, Word, false, "5567")                                                          \
  X(primaryConnectTimeout, Int, true, "3000")                                                 \
  X(serviceRetryInterval, Int, true, "10")                                                    \
  X(gcSweepInterval, Int, true, "10")                                                         \
  X(caBundleDir, String, false, "roots")                                                      \
  X(caBundleFile, String, false, "cacert.pem")                                                \
  X(skipProxyVerification, Bool, true, "0")                                                   \
  X(lowMemConfig, Bool, true, "0")                                                            \
  X(piggybackPort, Word, true, "0")                                                           \
  /* 76: ports */                                                                             \
  X(controllerPort, Word, true, "5566")                                                       \
  X(controllerUDPPorts, ListInt, true, "5566")                                                \
  X(controllerWSPort, Word, true, "5573")                                                     \
  X(gatewayWSPort, Word, true, "5574")                                                        \
  X(gatewayPort, Word, true, "5568")                                                          \
  X(uDevicePort, Word, true, "5570")                                                          \
  X(probeServicePort, Word, true, "5571")                                                     \
  X(gspPort, Word, true, "5572")                                                              \
  X(discoveryPort, Word, true, "0")                                                           \
  /* 85: connection switches and web-socket handshake */                                      \
  X(disableReachabilityProbe, Bool, true, "0")                                                \
  X(disableLocalLegacyConnection, Bool, true, "0")                                            \
  X(disableLocalMicroConnection, Bool, true, "0")                                             \
  X(disableLocalDiscovery, Bool, true, "0")                                                   \
  X(disableUDPHandshake, Bool, true, "0")                                                     \
  X(disableWebsocketHandshake, Bool, true, "0")                                               \
  X(disableDirectConnection, Bool, true, "0")                                                 \
  X(disableFallback, Bool, true, "0")                                                         \
  X(disableTcpFallback, Bool, true, "0")                                                      \
  X(disableWebsocketFallback, Bool, true, "0")                                                \
  X(websocketHandshakePort, Word, true, "80")                                                 \
  X(websocketHandshakeProtocol, String, true, "ws")                                           \
  X(websocketHandshakeDelay, Int, true, "0")                                                  \
  X(websocketHandshakePath, String, true, "/handshake")                                       \
  X(websocketGatewayPath, String, true, "/gateway")                                           \
  X(enableWebsocketStdoutLogging, Int, true, "0")                                             \
  /* 101: worker threads and automata */                                                      \
  X(clientPeerWorkers, Int, true, "8")                                                        \
  X(serverPeerWorkers, Int, true, "8")                                                        \
  X(serverPeerFreeWorkers, Int, true, "1")                                                    \
  X(serverPeerFbWorkers, Int, true, "8")                                                      \
  X(controllerWorkers, Int, true, "8")                                                        \
  X(controllerGwWorkers, Int, true, "10")                                                     \
  X(ioServiceSingletonWorkers, Int, true, "8")                                                \
  X(timerWorkers, Int, false, "1")                                                            \
  X(maxAutomataIdleTime, Int, true, "30000")                                                  \
  X(automataCleanUpInterval, Int, true, "10000")                                              \
  X(gatewayCleanUpAge, Int, true, "20000")                                                    \
  /* 112: keep-alive, time-outs and retransmission */                                         \
  X(microKeepAliveInterval, Int, true, "5000")                                                \
  X(microKeepAliveTimeOut, Int, true, "13000")                                                \
  X(UDTkeepAliveInterval, Int, true, "5000")                                                  \
  X(UDTkeepAliveTimeOut, Int, true, "13000")                                                  \
  X(maxProxyIdleTime, Int, true, "330")                                                       \
  X(maxQuarantinedProxyIdleTime, Int, true, "30")                                             \
  X(rendezvousTimeout, Int, true, "5000")                                                     \
  X(socketsForSymNatTraversal, Int, true, "200")                                              \
  X(clientProxyFallbackOverride, Int, true, "0")                                              \
  X(fallbackTcpNoDelay, Bool, true, "1")                                                      \
  X(deviceProbeName, String, true, "device.tarvo.invalid")                                    \
  X(debugUseUniqueProxyPerReq, Bool, true, "0")                                               \
  X(timeoutUDPProbe, Int, true, "8000")                                                       \
  X(timeoutCPInitialAdd, Int, true, "2500")                                                   \
  X(timeoutCP, Int, true, "500")                                                              \
  X(maxRetransCP, Int, true, "4")                                                             \
  X(timeoutSP, Int, true, "500")                                                              \
  X(maxRetransSP, Int, true, "6")                                                             \
  X(keepAliveSP, Int, true, "10000")                                                          \
  X(enableTcpRelayKeepAlive, Bool, true, "1")                                                 \
  X(attachRetry, Int, true, "10000")                                                          \
  X(timeoutFBestablishment, Int, true, "10000")                                               \
  X(maxConnectTimeCP, Int, true, "20000")                                                     \
  X(localDiscoveryInterval, Int, true, "100")                                                 \
  X(localDiscoveryTimeout, Int, true, "2000")                                                 \
  X(localDiscoveryMaxRetries, Int, true, "5")                                                 \
  X(timeoutLocalMicroComplete, Int, true, "600")                                              \
  X(timeoutLocalMicroXmit, Int, true, "200")                                                  \
  X(timeoutRemoteMicroComplete, Int, true, "5000")                                            \
  X(timeoutRemoteMicroXmit, Int, true, "1000")                                                \
  /* 142: protocol versions and crypto */                                                     \
  X(protocolInitiatorVersion, Byte, true, "0")                                                \
  X(protocolResponderVersion, Byte, true, "0")                                                \
  X(disableHandshakeCrypto, Bool, true, "0")                                                  \
  X(gspMasterSecretKeyFile, String, true, "")                                                 \
  X(gspMasterSecretKey, String, true, "")                                                     \
  X(gspUseNullKey, Bool, true, "0")                                                           \
  X(networkDelay, Int, true, "100")                                                           \
  X(cryptoProcessDelay, Int, true, "200")                                                     \
  /* 150: upgrade, statistics and client web service */                                       \
  X(cleanupOnUpgrade, Bool, true, "1")                                                        \
  X(aliveLogPeriod, Int, true, "0")                                                           \
  X(udpStatisticsHost, String, true, "127.0.0.1")                                             \
  X(udpStatisticsPort, Int, true, "5583")                                                     \
  X(statisticsPushInterval, Int, true, "60000")                                               \
  X(clientWebServicePort, Int, true, "0")                                                     \
  /* 156: how often acknowledgements may restart the wait of one device request */            \
  X(maxAckRestarts, Int, true, "5")                                                           \
  /* 157: most bytes one bundle zip may unpack to (256 MiB) */                                \
  X(bundleUnzipLimit, Int, true, "268435456")                                                 \
  /* 158: the fixed e-mail address that logs in the "guest" profile from the web UI */        \
  X(guestEmail, String, true, "guest@localhost")                                              \
  /* 159: how long the web UI's network probe pages wait for the STUN probe, in ms */         \
  X(stunProbeTimeout, Int, true, "5000")

namespace tarvo {

// The enumerators get no explicit values, so they count up from 0 in table order: stunServerDNS is
// 0, logSetting 8 and stunProbeTimeout 159. ConfigurationImpl::item uses that value directly as
// the index into its array, without a range check. A row inserted in the middle moves every later
// key up by one and makes the group numbers in the table's comments stale, whereas a row added at
// the end leaves the existing indexes alone. A name used twice does not compile, as an enumerator
// may be declared only once.
enum class ConfigKey : int {
// Takes the first column and drops the other three: the row for stunMethod becomes just
// "stunMethod,". The class column is never looked up here, which is why this header needs no item
// class. A key name has to be a valid C++ identifier, so it cannot hold a dot or a dash. The
// parameter list must match the table's columns; a new column means changing every macro that is
// passed to the table, including the counting one below.
#define TARVO_CONFIG_KEY_ENUM(name, cls, modifiable, def) name,
  // The table expands here into 160 enumerators, and the comma after the last one is allowed in an
  // enum. The backslashes join all its rows into a single line before comments are removed, so
  // notes between rows have to be block comments: a "//" would swallow every row after it. The
  // helper macro is undefined right after use, so it does not reach the files that include this
  // header.
  TARVO_CONFIG_KEYS(TARVO_CONFIG_KEY_ENUM)
#undef TARVO_CONFIG_KEY_ENUM
};

// Each row adds "+1" to the leading 0, so the table's 160 rows give 0 +1 +1 ... = 160 as a
// compile-time constant. It sizes the items array of ConfigurationImpl, and because both come from
// the same rows, the array grows with the enum and no number has to be kept in step by hand. Valid
// indexes run from 0 to 159; the count itself is not a key. The initializer runs across the
// preprocessor lines and ends at the semicolon that stands alone below them, which must stay
// there.
constexpr std::size_t kConfigKeyCount = 0
#define TARVO_CONFIG_KEY_COUNT(name, cls, modifiable, def) +1
    TARVO_CONFIG_KEYS(TARVO_CONFIG_KEY_COUNT)
#undef TARVO_CONFIG_KEY_COUNT
    ;

// The key's name as the file spells it.
const char* configKeyName(ConfigKey key);
// For code that walks the keys by position, as the items array is laid out: index 1 stands for
// stunServer. The cast picks the overload above, so this does not call itself, and a scoped enum
// does not convert to a number implicitly, so a ConfigKey argument never lands here. The index is
// not checked and has to be below kConfigKeyCount; the cast would turn 160 into a ConfigKey that
// matches no row. It is inline because its body sits in a header that several source files may
// include.
inline const char* configKeyName(std::size_t index) {
  return configKeyName(static_cast<ConfigKey>(index));
}

}  // namespace tarvo
