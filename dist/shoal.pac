// A proxy auto-config file for browsers, for two shoal instances without a
// balancer in front: serve it over HTTP (as application/x-ns-proxy-autoconfig)
// and give its URL to the browsers ("Automatic proxy configuration URL", or
// the system's proxy settings), or name it in DHCP or DNS (WPAD). Put the
// instances' names or addresses below.
//
// Each site goes to one instance, picked by its host name, so that the
// clients are spread over both and a site's downloads and their resumes stay
// on one; the other instance follows in the list. A browser moves on to the
// next entry when it cannot connect to one: a stopped or draining shoal
// refuses new connections at once, so that a browser does not wait for it.
//
// DIRECT comes last, so that browsing goes on when both instances are down,
// without shoal's speed-up. Leave it out where clients must not go around the
// proxy (a firewall lets only the proxies out): a browser then says that the
// proxy cannot be reached rather than trying the sites itself and waiting
// for them to time out.
var instances = ["shoal1.example.lan:1998", "shoal2.example.lan:1998"];

function FindProxyForURL(url, host) {
    // This network's own hosts are reached directly.
    if (isPlainHostName(host) || dnsDomainIs(host, ".example.lan") ||
        shExpMatch(host, "localhost") || shExpMatch(host, "127.*"))
        return "DIRECT";
    var hash = 0;
    for (var i = 0; i < host.length; i++)
        hash = (hash * 31 + host.charCodeAt(i)) % 65521;
    var first = hash % instances.length;
    var list = [];
    for (var k = 0; k < instances.length; k++)
        list.push("PROXY " + instances[(first + k) % instances.length]);
    list.push("DIRECT");
    return list.join("; ");
}
