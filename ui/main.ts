import '@kit/styles/index.css'
import { start } from './shell/start'

void start()
