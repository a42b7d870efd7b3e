#!/usr/bin/perl
# An independent EPP client (Debian's libnet-epp-perl) against the registry
# stand-in: PORT CA_FILE PASSWORD_FILE DOMAIN DS, where DS is
# "TAG ALG TYPE DIGEST" to put in place of the domain's DS set. Prints one
# line per step; exits non-zero at the first that fails.
use strict;
use warnings;
use Net::EPP::Simple;

my ($port, $ca, $password_file, $domain, $ds) = @ARGV;
open(my $fh, '<', $password_file) or die "cannot read $password_file\n";
my $password = <$fh>;
chomp($password);
close($fh);

my $epp = Net::EPP::Simple->new(
    host      => '127.0.0.1',
    port      => $port,
    user      => 'kf-registrar',
    pass      => $password,
    verify    => 1,
    ca_file   => $ca,
    reconnect => 0,
    timeout   => 10,
    load_config => 0,
);
die "login failed: $Net::EPP::Simple::Code $Net::EPP::Simple::Message\n" unless $epp;
print "login $Net::EPP::Simple::Code\n";

my $info = $epp->domain_info($domain);
die "info failed: $Net::EPP::Simple::Code $Net::EPP::Simple::Message\n" unless ref($info) eq 'HASH';
print "info $Net::EPP::Simple::Code status=", join(',', @{ $info->{status} || [] }),
    " ds=", join(',', @{ $info->{DS} || [] }), "\n";

my ($tag, $alg, $type, $digest) = split(/ /, $ds);
my $update = <<"XML";
<?xml version="1.0" encoding="UTF-8"?>
<epp xmlns="urn:ietf:params:xml:ns:epp-1.0">
  <command>
    <update>
      <domain:update xmlns:domain="urn:ietf:params:xml:ns:domain-1.0">
        <domain:name>$domain</domain:name>
      </domain:update>
    </update>
    <extension>
      <secDNS:update xmlns:secDNS="urn:ietf:params:xml:ns:secDNS-1.1">
        <secDNS:rem><secDNS:all>true</secDNS:all></secDNS:rem>
        <secDNS:add>
          <secDNS:dsData>
            <secDNS:keyTag>$tag</secDNS:keyTag>
            <secDNS:alg>$alg</secDNS:alg>
            <secDNS:digestType>$type</secDNS:digestType>
            <secDNS:digest>$digest</secDNS:digest>
          </secDNS:dsData>
        </secDNS:add>
      </secDNS:update>
    </extension>
    <clTRID>net-epp-update-1</clTRID>
  </command>
</epp>
XML
my $response;
{
    # Net::EPP::Simple takes a string for a file name first, and says so.
    local $SIG{__WARN__} = sub { };
    $response = $epp->request($update);
}
die "update got no answer: $Net::EPP::Simple::Message\n" unless $response;
my $code = $response->code;
my $cl_trid = $response->clTRID ? $response->clTRID->textContent : '';
print "update $code clTRID=$cl_trid\n";
die "update answered $code\n" unless $code == 1000;

$info = $epp->domain_info($domain);
die "info failed: $Net::EPP::Simple::Code\n" unless ref($info) eq 'HASH';
print "info $Net::EPP::Simple::Code ds=", join(',', @{ $info->{DS} || [] }), "\n";

$epp->logout or die "logout failed\n";
print "logout\n";
