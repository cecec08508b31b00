/*
 * Forwards TLS clients on a loopback port to a plain TCP back end. A QSslServer with the given
 * certificate and key accepts each connection. join() pairs it with a new socket to the back end,
 * copies bytes both ways and closes one side when the other disconnects. All of it runs through Qt
 * signal connections, so nothing moves unless the event loop runs.
 */
#include "tests/pacs/TlsFront.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <stdexcept>

namespace pacstest {

struct TlsFront::Impl {
  QSslServer server;
  unsigned int backend = 0;
};

namespace {

QByteArray fileBytes(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
  return f.readAll();
}

// Pumps bytes between the client's TLS socket and the back end.
void join(QSslSocket* client, unsigned int backendPort) {
  // Parented to the client, so the client's deleteLater also deletes the back-end socket.
  auto* backend = new QTcpSocket(client);
  QObject::connect(client, &QSslSocket::readyRead, backend, [client, backend] { backend->write(client->readAll()); });
  QObject::connect(backend, &QTcpSocket::readyRead, client, [client, backend] { client->write(backend->readAll()); });
  QObject::connect(backend, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
  QObject::connect(client, &QSslSocket::disconnected, client, [client, backend] {
    backend->disconnectFromHost();
    client->deleteLater();
  });
  backend->connectToHost("127.0.0.1", static_cast<quint16>(backendPort));
  // What arrived before the back end was there.
  QObject::connect(backend, &QTcpSocket::connected, client, [client, backend] {
    if (client->bytesAvailable()) backend->write(client->readAll());
  });
}

}  // namespace

TlsFront::TlsFront(unsigned int backendPort, const testsupport::TlsFiles& files) : impl_(std::make_unique<Impl>()) {
  impl_->backend = backendPort;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(fileBytes(files.certificate)));
  config.setPrivateKey(QSslKey(fileBytes(files.privateKey), QSsl::Rsa));
  // With VerifyNone on the server side, clients are not asked for a certificate.
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  impl_->server.setSslConfiguration(config);
  // Each signal drains every pending connection; the loop ends when nextPendingConnection gives
  // none or the cast fails.
  QObject::connect(&impl_->server, &QSslServer::pendingConnectionAvailable, &impl_->server, [this] {
    while (auto* socket = qobject_cast<QSslSocket*>(impl_->server.nextPendingConnection())) join(socket, impl_->backend);
  });
  // Port 0 picks a free port, which port() reads back from the server.
  if (!impl_->server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("the TLS front cannot listen");
}

TlsFront::~TlsFront() = default;

unsigned int TlsFront::port() const { return impl_->server.serverPort(); }

}  // namespace pacstest
