/* The pppd version this build of the plug-in is for: pppd loads a plug-in
 * only when this text equals its own version. */
__attribute__((visibility("default"))) char pppd_version[] = PPTPLOG_PPPD_VERSION;
